// Connection pool, client leases, database handles and command monitoring over libmongoc 1.23.
//
//   KAVREL_ASSIGN_OR_RETURN(std::unique_ptr<Pool> pool,
//                           Pool::Create({.uri = "mongodb://127.0.0.1:27017/?replicaSet=rs0"}));
//   KAVREL_RETURN_IF_ERROR(pool->Ping());
//   Collection tasks = pool->GetDatabase("ai_native").GetCollection(
//       "img2img_task", {.write_concern = WriteConcern::Majority(std::chrono::seconds(3))});
//   KAVREL_ASSIGN_OR_RETURN(auto task, tasks.FindOne(Background(), filter));
//
// Blocking caveats (read before calling from a server):
// - Every call of this layer blocks the calling thread on network I/O: Pool::Acquire, Ping, every
//   Collection operation, Cursor::Next, Session calls. Run them on a worker pool, never on I/O
//   threads (Beast) or inside gRPC reactions.
// - With the server down, a pooled client blocks for the whole server-selection time-out
//   (serverSelectionTimeoutMS, default 30 s) before failing: set it deliberately.
// - mongoc_client_t is not thread-safe. A ClientLease belongs to one thread for its lifetime; a
//   Collection handle takes its own lease per call, so handles may be shared between threads.
// - Acquire waits while every client is leased (maxPoolSize, PoolOptions::max_pool_size), at most
//   PoolOptions::wait_queue_timeout, and then fails with kUnavailable instead of hanging.
// - mongoc_init runs once per process (InitDriver; Pool::Create calls it) and is never undone:
//   libmongoc cannot be initialised twice.
// - Destruction order: Cursor and Session before the lease or Pool they came from, every lease
//   before its Pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "appserver/pkg/mongodb/driver/ctx.h"
#include "appserver/pkg/mongodb/driver/doc.h"

extern "C" {
typedef struct _mongoc_client_t mongoc_client_t;
typedef struct _mongoc_client_pool_t mongoc_client_pool_t;
}

namespace kavrel::mongo {

class Collection;
class Database;
class Session;
struct CollectionOptions;
struct SessionOptions;

// Calls mongoc_init once for the process. Idempotent and thread-safe.
void InitDriver();

// Command-monitoring events, delivered on the thread that runs the command. `command`/`reply`
// point into libmongoc's event and are valid only during the callback: copy what you keep.
struct CommandStartedEvent {
  std::string_view command_name;   // "find", "insert", "update", "commitTransaction", ...
  std::string_view database_name;
  int64_t request_id = 0;
  int64_t operation_id = 0;
  std::string host;                // "host:port"
  int32_t server_connection_id = 0;
  const bson_t* command = nullptr;
};

struct CommandFinishedEvent {
  std::string_view command_name;
  std::string database_name;       // carried over from the started event; empty if unknown
  int64_t request_id = 0;
  int64_t operation_id = 0;
  std::string host;
  std::chrono::microseconds duration{0};
  bool succeeded = false;
  absl::Status error;              // failed commands only, mapped by StatusFromBsonError
  const bson_t* reply = nullptr;
};

// Monitoring callbacks; any may be empty. They must not throw (an exception is caught and
// dropped: it cannot cross libmongoc) and must not call back into the layer.
struct CommandHooks {
  std::function<void(const CommandStartedEvent&)> started;
  std::function<void(const CommandFinishedEvent&)> succeeded;
  std::function<void(const CommandFinishedEvent&)> failed;
};

struct PoolOptions {
  // A MongoDB connection string. Its own options (replicaSet, maxPoolSize, authSource, ...) apply.
  std::string uri{};
  // Override the connection string's values when set.
  std::optional<std::chrono::milliseconds> connect_timeout{};
  std::optional<std::chrono::milliseconds> server_selection_timeout{};
  // Bounds each network read/write, i.e. the operation time of a single command.
  std::optional<std::chrono::milliseconds> socket_timeout{};
  std::string app_name{};
  CommandHooks hooks{};
  // Clients the pool may open, when the connection string gives no maxPoolSize. Above the worker
  // counts of the programs (the scheduler runs more than a hundred workers, each holding at most
  // one client at a time), so that no worker waits for a client in normal operation.
  int32_t max_pool_size = kDefaultMaxPoolSize;
  // How long Acquire waits for a free client when all are leased, when the connection string
  // gives no waitQueueTimeoutMS.
  std::chrono::milliseconds wait_queue_timeout = kDefaultWaitQueueTimeout;

  static constexpr int32_t kDefaultMaxPoolSize = 256;
  static constexpr std::chrono::milliseconds kDefaultWaitQueueTimeout{10'000};
};

// A client taken from the pool; returned with mongoc_client_pool_push when destroyed (never
// mongoc_client_destroy, which the libmongoc manual forbids for pooled clients). Move-only;
// one thread at a time.
class ClientLease {
 public:
  ClientLease() = default;
  ClientLease(mongoc_client_pool_t* pool, mongoc_client_t* client) : pool_(pool), client_(client) {}
  ~ClientLease();
  ClientLease(ClientLease&& other) noexcept;
  ClientLease& operator=(ClientLease&& other) noexcept;
  ClientLease(const ClientLease&) = delete;
  ClientLease& operator=(const ClientLease&) = delete;

  mongoc_client_t* native() const { return client_; }
  explicit operator bool() const { return client_ != nullptr; }

 private:
  void Return();

  mongoc_client_pool_t* pool_ = nullptr;
  mongoc_client_t* client_ = nullptr;
};

// A database of a Pool: a name plus the pool. Cheap to copy; thread-safe. The Pool must outlive it.
class Database {
 public:
  Database(class Pool* pool, std::string name) : pool_(pool), name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  class Pool* pool() const { return pool_; }

  Collection GetCollection(std::string name, const CollectionOptions& options) const;
  Collection GetCollection(std::string name) const;

  // Runs a command on this database ({"ping": 1}, {"distinct": ...}, ...) and returns the reply.
  // A reply with ok: 0 is an error.
  absl::StatusOr<Doc> RunCommand(Ctx ctx, const Doc& command) const;

 private:
  class Pool* pool_;
  std::string name_;
};

// Wraps mongoc_client_pool_t. Thread-safe. Not movable: monitoring callbacks point at it.
class Pool {
 public:
  // Parses the URI and creates the pool; connects lazily (use Ping to check the server).
  static absl::StatusOr<std::unique_ptr<Pool>> Create(PoolOptions options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Waits while all clients are leased, up to the wait-queue time-out, then fails with kUnavailable.
  absl::StatusOr<ClientLease> Acquire();

  // {"ping": 1} on "admin" with primary read preference.
  absl::Status Ping();

  Database GetDatabase(std::string name) { return Database(this, std::move(name)); }

  // A new session on a leased client it keeps until destroyed.
  absl::StatusOr<Session> StartSession(const SessionOptions& options);
  absl::StatusOr<Session> StartSession();

  mongoc_client_pool_t* native() const { return pool_; }

  // Delivers one libmongoc monitoring event; used by the C callbacks only.
  struct Monitor;

 private:
  Pool() = default;

  // Destroyed after pool_ so that no callback sees a dead monitor.
  std::unique_ptr<Monitor> monitor_;
  mongoc_client_pool_t* pool_ = nullptr;
};

}  // namespace kavrel::mongo

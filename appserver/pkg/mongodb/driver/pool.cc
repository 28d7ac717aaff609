/*
 * Owns a libmongoc client pool and lends its clients out, one lease per command or session.
 * Creating the pool merges the connection string with the options and installs the monitoring
 * callbacks before a client can be popped. A lease pushes its client back when it is destroyed, so
 * early returns and failures give the client back too. Sessions keep their lease for as long as
 * they live, while a command outside a session borrows a client just for the call. Monitoring
 * callbacks share one mutex-guarded map that links a command's start to its end.
 */
#include "appserver/pkg/mongodb/driver/pool.h"

#include <mongoc/mongoc.h>

#include <mutex>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "appserver/pkg/mongodb/driver/collection.h"
#include "appserver/pkg/mongodb/driver/errors.h"
#include "appserver/pkg/mongodb/driver/internal/wrappers.h"
#include "appserver/pkg/mongodb/driver/session.h"
#include "base/mutex.h"

namespace kavrel::mongo {

// mongoc_init has to run before other libmongoc calls. The once_flag makes repeated or concurrent
// calls harmless: later callers wait for the first to finish and then do nothing.
void InitDriver() {
  static std::once_flag once;
  std::call_once(once, [] { mongoc_init(); });
}

// ------------------------------------------------------------------------------ monitoring

struct Pool::Monitor {
  // Set before the callbacks are installed and only read afterwards, so mu does not cover it.
  // Commands on different threads can call the hooks at the same time.
  CommandHooks hooks;
  // libmongoc's succeeded/failed events do not carry the database name: remember it per request.
  Mutex mu;
  // Holds the commands in flight: OnStarted adds an entry, and OnSucceeded or OnFailed removes it.
  absl::flat_hash_map<int64_t, std::string> database_by_request ABSL_GUARDED_BY(mu);

  // Finds and removes the entry under one lock. The name is moved out first because erase destroys
  // it. An unknown id gives an empty string.
  std::string TakeDatabase(int64_t request_id) {
    MutexLock lock(mu);
    auto it = database_by_request.find(request_id);
    if (it == database_by_request.end()) return {};
    std::string name = std::move(it->second);
    database_by_request.erase(it);
    return name;
  }
};

namespace {

std::string HostText(const mongoc_host_list_t* host) {
  return host != nullptr ? std::string(host->host_and_port) : std::string();
}

// Exceptions must not cross libmongoc's C frames.
template <typename Fn>
void Guarded(Fn&& fn) noexcept {
  // A throwing hook loses the rest of its own event, but the command that raised the event carries
  // on.
  try {
    fn();
  } catch (...) {
  }
}

// The name is stored before the hook runs, so the finishing event still finds it if the hook
// throws. Pointers obtained from the event are valid only during the callback, which is why the
// map keeps its own string.
void OnStarted(const mongoc_apm_command_started_t* event) {
  auto* monitor = static_cast<Pool::Monitor*>(mongoc_apm_command_started_get_context(event));
  Guarded([&] {
    CommandStartedEvent e;
    e.command_name = mongoc_apm_command_started_get_command_name(event);
    e.database_name = mongoc_apm_command_started_get_database_name(event);
    e.request_id = mongoc_apm_command_started_get_request_id(event);
    e.operation_id = mongoc_apm_command_started_get_operation_id(event);
    e.host = HostText(mongoc_apm_command_started_get_host(event));
    e.server_connection_id = mongoc_apm_command_started_get_server_connection_id(event);
    e.command = mongoc_apm_command_started_get_command(event);
    {
      // The inner scope releases mu before the hook is called, so a slow hook does not hold up
      // callbacks on other threads.
      MutexLock lock(monitor->mu);
      monitor->database_by_request[e.request_id] = std::string(e.database_name);
    }
    if (monitor->hooks.started) monitor->hooks.started(e);
  });
}

void OnSucceeded(const mongoc_apm_command_succeeded_t* event) {
  auto* monitor = static_cast<Pool::Monitor*>(mongoc_apm_command_succeeded_get_context(event));
  Guarded([&] {
    CommandFinishedEvent e;
    e.command_name = mongoc_apm_command_succeeded_get_command_name(event);
    e.request_id = mongoc_apm_command_succeeded_get_request_id(event);
    e.operation_id = mongoc_apm_command_succeeded_get_operation_id(event);
    // Taken even when no succeeded hook is set; otherwise entries would pile up in the map for the
    // life of the pool.
    e.database_name = monitor->TakeDatabase(e.request_id);
    e.host = HostText(mongoc_apm_command_succeeded_get_host(event));
    e.duration = std::chrono::microseconds(mongoc_apm_command_succeeded_get_duration(event));
    e.succeeded = true;
    e.reply = mongoc_apm_command_succeeded_get_reply(event);
    if (monitor->hooks.succeeded) monitor->hooks.succeeded(e);
  });
}

void OnFailed(const mongoc_apm_command_failed_t* event) {
  auto* monitor = static_cast<Pool::Monitor*>(mongoc_apm_command_failed_get_context(event));
  Guarded([&] {
    CommandFinishedEvent e;
    e.command_name = mongoc_apm_command_failed_get_command_name(event);
    e.request_id = mongoc_apm_command_failed_get_request_id(event);
    e.operation_id = mongoc_apm_command_failed_get_operation_id(event);
    e.database_name = monitor->TakeDatabase(e.request_id);
    e.host = HostText(mongoc_apm_command_failed_get_host(event));
    e.duration = std::chrono::microseconds(mongoc_apm_command_failed_get_duration(event));
    e.succeeded = false;
    e.reply = mongoc_apm_command_failed_get_reply(event);
    bson_error_t error;
    mongoc_apm_command_failed_get_error(event, &error);
    // Passing the reply along lets the hook see the server's error labels on the status.
    e.error = StatusFromBsonError(error, e.reply);
    if (monitor->hooks.failed) monitor->hooks.failed(e);
  });
}

}  // namespace

// ------------------------------------------------------------------------------ ClientLease

ClientLease::~ClientLease() { Return(); }

// Emptying the source ensures that only one lease pushes the client back.
ClientLease::ClientLease(ClientLease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), client_(std::exchange(other.client_, nullptr)) {}

ClientLease& ClientLease::operator=(ClientLease&& other) noexcept {
  // Without this check a self-move would push the client back and leave the lease empty.
  if (this != &other) {
    Return();
    pool_ = std::exchange(other.pool_, nullptr);
    client_ = std::exchange(other.client_, nullptr);
  }
  return *this;
}

// Clearing both pointers makes a second call do nothing, as does calling it on an empty or
// moved-from lease.
void ClientLease::Return() {
  if (client_ != nullptr) mongoc_client_pool_push(pool_, client_);
  client_ = nullptr;
  pool_ = nullptr;
}

// ------------------------------------------------------------------------------ Pool

absl::StatusOr<std::unique_ptr<Pool>> Pool::Create(PoolOptions options) {
  InitDriver();
  bson_error_t error;
  internal::UriPtr uri(mongoc_uri_new_with_error(options.uri.c_str(), &error));
  if (!uri) {
    return absl::InvalidArgumentError(absl::StrCat("invalid MongoDB connection string: ", error.message));
  }
  // An unset option leaves the connection string's value alone; a set one overrides it.
  auto set_ms = [&](const char* option, const std::optional<std::chrono::milliseconds>& value) {
    if (value) mongoc_uri_set_option_as_int32(uri.get(), option, static_cast<int32_t>(value->count()));
  };
  set_ms(MONGOC_URI_CONNECTTIMEOUTMS, options.connect_timeout);
  set_ms(MONGOC_URI_SERVERSELECTIONTIMEOUTMS, options.server_selection_timeout);
  set_ms(MONGOC_URI_SOCKETTIMEOUTMS, options.socket_timeout);
  // Here the connection string wins, unlike the timeouts above: with maxPoolSize=50 in it,
  // options.max_pool_size is ignored.
  if (!mongoc_uri_has_option(uri.get(), MONGOC_URI_MAXPOOLSIZE)) {
    mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_MAXPOOLSIZE, options.max_pool_size);
  }
  // Some wait limit has to be in place, because without one a pop from an exhausted pool blocks
  // until a client comes back.
  if (!mongoc_uri_has_option(uri.get(), MONGOC_URI_WAITQUEUETIMEOUTMS)) {
    mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_WAITQUEUETIMEOUTMS,
                                   static_cast<int32_t>(options.wait_queue_timeout.count()));
  }

  std::unique_ptr<Pool> pool(new Pool());
  pool->pool_ = mongoc_client_pool_new_with_error(uri.get(), &error);
  // On failure pool_ is null, which the destructor checks before destroying anything.
  if (pool->pool_ == nullptr) return StatusFromBsonError(error);
  // Error API 2 reports server errors in MONGOC_ERROR_SERVER, which the mapping relies on.
  mongoc_client_pool_set_error_api(pool->pool_, MONGOC_ERROR_API_VERSION_2);
  if (!options.app_name.empty()) mongoc_client_pool_set_appname(pool->pool_, options.app_name.c_str());

  // A reference into options, so it must be tested before the move below empties it.
  const CommandHooks& hooks = options.hooks;
  if (hooks.started || hooks.succeeded || hooks.failed) {
    // Heap allocation gives the monitor a fixed address, which libmongoc hands back to the
    // callbacks as their context.
    pool->monitor_ = std::make_unique<Monitor>();
    pool->monitor_->hooks = std::move(options.hooks);
    // libmongoc copies the callback table, so this one can be freed at the end of the block.
    internal::ApmCallbacksPtr callbacks(mongoc_apm_callbacks_new());
    mongoc_apm_set_command_started_cb(callbacks.get(), OnStarted);
    mongoc_apm_set_command_succeeded_cb(callbacks.get(), OnSucceeded);
    mongoc_apm_set_command_failed_cb(callbacks.get(), OnFailed);
    // Must happen before the first client is popped.
    mongoc_client_pool_set_apm_callbacks(pool->pool_, callbacks.get(), pool->monitor_.get());
  }
  return pool;
}

// Leases hold a raw pointer to the libmongoc pool, so they must be gone before this runs.
Pool::~Pool() {
  if (pool_ != nullptr) mongoc_client_pool_destroy(pool_);
  // monitor_ is released after this body, so no callback can run against a dead monitor.
}

absl::StatusOr<ClientLease> Pool::Acquire() {
  // With waitQueueTimeoutMS set, libmongoc gives up waiting and returns null.
  mongoc_client_t* client = mongoc_client_pool_pop(pool_);
  if (client == nullptr) {
    return absl::UnavailableError(
        "timed out waiting for a free MongoDB client: every pooled client is in use");
  }
  return ClientLease(pool_, client);
}

absl::Status Pool::Ping() {
  return GetDatabase("admin").RunCommand(OutsideTransaction(), Doc{{"ping", 1}}).status();
}

absl::StatusOr<Session> Pool::StartSession() { return StartSession(SessionOptions{}); }

// A session works only with the client that started it, so the lease moves into the Session. If
// starting fails, the lease goes out of scope and returns the client.
absl::StatusOr<Session> Pool::StartSession(const SessionOptions& options) {
  absl::StatusOr<ClientLease> lease = Acquire();
  if (!lease.ok()) return lease.status();
  internal::SessionOptPtr opts(mongoc_session_opts_new());
  if (options.causal_consistency) {
    mongoc_session_opts_set_causal_consistency(opts.get(), *options.causal_consistency);
  }
  bson_error_t error;
  mongoc_client_session_t* session = mongoc_client_start_session(lease->native(), opts.get(), &error);
  if (session == nullptr) return StatusFromBsonError(error);
  return Session(*std::move(lease), session);
}

// ------------------------------------------------------------------------------ Database

Collection Database::GetCollection(std::string name, const CollectionOptions& options) const {
  return Collection(pool_, name_, std::move(name), options);
}

Collection Database::GetCollection(std::string name) const {
  return GetCollection(std::move(name), CollectionOptions{});
}

// Inside a session the command uses that session's client and carries its id in opts; otherwise it
// borrows a client for this one call.
absl::StatusOr<Doc> Database::RunCommand(Ctx ctx, const Doc& command) const {
  ClientLease own;
  mongoc_client_t* client = nullptr;
  internal::BsonPtr opts(bson_new());
  bson_error_t error;
  if (Session* session = ctx.session()) {
    client = session->client();
    if (!mongoc_client_session_append(session->native(), opts.get(), &error)) {
      return StatusFromBsonError(error);
    }
  } else {
    internal::CheckSessionlessCall(ctx, "command");
    absl::StatusOr<ClientLease> lease = pool_->Acquire();
    if (!lease.ok()) return lease.status();
    // Moved to function scope, since a lease ending with this block would return the client before
    // the command runs.
    own = *std::move(lease);
    client = own.native();
  }
  internal::ReadPrefsPtr primary(mongoc_read_prefs_new(MONGOC_READ_PRIMARY));
  bson_t reply;
  bool ok = mongoc_client_command_with_opts(client, name_.c_str(), command.native(), primary.get(),
                                            opts.get(), &reply, &error);
  // libmongoc initialises reply on failure as well, so it is copied and destroyed before ok is
  // tested. The copy gives Doc a heap document to own, and on failure supplies the error labels.
  Doc result = Doc::AdoptNative(bson_copy(&reply));
  bson_destroy(&reply);
  if (!ok) return StatusFromBsonError(error, result.native());
  return result;
}

}  // namespace kavrel::mongo

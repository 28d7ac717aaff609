// LocalSystem: the whole local edition on 127.0.0.1, started from the built programs: the
// stand-ins for the outside services, `broker`, the sidecars, `scheduler` and `web`.
//
//   standins::system::LocalSystemOptions options;
//   options.bin_dir = "build/bin";            // web, scheduler, broker, sidecar, *_standin
//   options.source_dir = ".";                 // resources/, standins/mongo/
//   KAVREL_ASSIGN_OR_RETURN(std::unique_ptr<standins::system::LocalSystem> system,
//                           standins::system::LocalSystem::Start(options));
//   httplib::Client web(system->WebBaseUrl());
//   ...
//   system->Kill("sidecar-1");                // SIGKILL, as a crash; it stays down
//   KAVREL_RETURN_IF_ERROR(system->Restart("sidecar-1"));   // same arguments, waits until up
//   ...                                       // the destructor stops everything
//
// The programs reach each other on the local edition's built-in addresses, so every port below
// is fixed; Start fails (kFailedPrecondition, naming the port) when a server listens on one, for
// example another running local system. (A port held only by a closed connection in TIME_WAIT
// is waited for, up to about a minute: the fixed ports lie in Linux's ephemeral port range.)
// Only the MongoDB address is free: a given URI, or the stand-in on `mongo_port`.
//
//   name         process                                          listens on (127.0.0.1)
//   "mongo"      standins/mongo/mongo_standin.py (/usr/bin/python3) 27017 (mongo_port); absent
//                                                                  when mongodb_uri is given
//   "fileserver" fileserver_standin                               60020 upload, 30000 origin
//   "gpu"        gpu_standin                                      60030
//   "webui"      webui_standin, driven by sidecar-1               60040
//   "webui-N"    webui_standin, driven by sidecar-N (N >= 2)      WebuiPort(N): 60040 + 100 (N-1)
//   "rewrite"    rewrite_standin                                  60050
//   "segment"    segment_standin (segmentation, upscale, PSD)     30001
//   "bodyseg"    bodyseg_standin (body segmentation)              30002
//   "broker"     broker, checking BrokerToken()                   60041 (every interface)
//   "sidecar-N"  sidecar -name local-sidecar-N (N = 1..sidecars)  -
//   "scheduler"  scheduler                                        3001 (metrics)
//   "web"        web                                              8080 (API), 3000 (metrics)
//
// Every sidecar drives a web UI of its own, as in a deployment: a sidecar switches checkpoints,
// reads the switch back and interrupts whatever runs before it generates, so two sidecars on one
// web UI would break each other's work. `web` and `scheduler` talk to the first one ("webui").
//
// The services and the broker start first, then (once they listen and the seed is written) the
// sidecars, `scheduler` and `web`; the four programs stop first, then the services. `web` and
// `scheduler` read the repository's resources/configs/application.yaml with an overlay that Start
// writes into the state directory (the MongoDB URI and the fixed user); `broker` and `sidecar`
// run with the source directory as working directory, where they find resources/configs/<program>/.
// Each process writes stdout and stderr to LogPath(name). Every child gets PR_SET_PDEATHSIG
// (SIGKILL), so none outlives this process, even when it crashes; because Linux ties that signal
// to the thread that started the child, Start, Restart and the destructor must be called from
// one long-lived thread (a test's main thread, or the program's).
//
// Not thread-safe: use one LocalSystem from one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace standins::system {

// Fixed ports of the local edition (what the programs have built in).
inline constexpr int kWebPort = 8080;
inline constexpr int kWebMetricsPort = 3000;
inline constexpr int kSchedulerMetricsPort = 3001;
inline constexpr int kFileUploadPort = 60020;
inline constexpr int kFileOriginPort = 30000;  // APP_PORT_NUM
inline constexpr int kGpuPort = 60030;
inline constexpr int kWebuiPort = 60040;
inline constexpr int kBrokerPort = 60041;
inline constexpr int kRewritePort = 60050;
inline constexpr int kSegmentPort = 30001;  // segmentation, upscale and PSD
inline constexpr int kBodySegmentPort = 30002;
inline constexpr int kDefaultMongoPort = 27017;

// The port of the web UI stand-in that sidecar `n` (1-based) drives; kWebuiPort for the first.
constexpr int WebuiPort(int n) { return kWebuiPort + 100 * (n - 1); }

// The database `web` and `scheduler` use (built in).
inline constexpr char kDbName[] = "ai_native";

// What the seed writes (see Seed below).
inline constexpr char kFixedUserId[] = "64674672e2557c553803d519";
inline constexpr char kFixedUserPhoneNumber[] = "13800138000";
// The balance of the fixed user's one power package right after a seed.
inline constexpr int64_t kSeedPowerBalance = 100000;

struct LocalSystemOptions {
  // Folder holding web, scheduler, broker, sidecar and the *_standin programs (<build>/bin).
  std::string bin_dir;
  // The repository: resources/configs, resources/i18n, standins/mongo.
  std::string source_dir;
  // Logs (logs/<name>.log), the configuration overlay and port files go here; created when
  // missing. Empty: a fresh folder under $TMPDIR (or /tmp), left in place after the stop.
  std::string state_dir;
  // Number of sidecars, named "sidecar-1" .. "sidecar-N", each with its web UI stand-in.
  int sidecars = 2;
  // An existing MongoDB (replica set) to use instead of starting the stand-in.
  std::string mongodb_uri;
  // Port of the MongoDB stand-in when mongodb_uri is empty.
  int mongo_port = kDefaultMongoPort;
  // Seed the catalogue and the funded fixed user after `mongo` is up and before `scheduler` and
  // `web` start (Seed below).
  bool seed = true;
  // How long one generation takes in the web UI stand-ins; short keeps runs quick in tests.
  std::chrono::milliseconds webui_generation_time = std::chrono::milliseconds(1500);
  // How long each process may take until it listens.
  std::chrono::milliseconds start_timeout = std::chrono::seconds(60);
  // A file where `web` and `scheduler` append the shape of every query they send to MongoDB
  // (their setting `mongodb.queryShapeLog`); empty: none.
  std::string query_shape_log;
  // The scheduler's jobs wake each other at once (its setting `scheduler.wakeups`); false leaves
  // each job to its poll (benchmarks compare the two).
  bool scheduler_wakeups = true;
  // The scheduler's dispatcher watches MongoDB for the records `web` writes (its setting
  // `scheduler.watchWrites`); false leaves them to its poll.
  bool scheduler_watch_writes = true;
};

// What a seed wrote; everything the walkthrough and the tests refer to.
struct SeedSummary {
  std::string user_id;                   // kFixedUserId
  int64_t power_balance = 0;             // kSeedPowerBalance
  std::string power_package_id;          // hexadecimal ObjectId of the user's package
  std::vector<std::string> checkpoints;  // checkpoint names the playground can use (>= 2)
  int64_t template_id = 0;               // a scene template ("templates", "locationId" of a task)
  int64_t tag_id = 0;                    // a tag for a template task ("tagIds")
  int64_t fashion_model_id = 0;          // a fashion model ("fashionModelId")
};

// Writes the catalogue documents that `web`'s routes read and the fixed user with one power
// package of kSeedPowerBalance expiring far ahead. Idempotent: documents have fixed ids and are
// replaced, so a re-seed restores the starting balance (the user's other packages and all tasks,
// executions and stars are left alone). Needs nothing of the local system but the database.
absl::StatusOr<SeedSummary> Seed(const std::string& mongodb_uri,
                                 const std::string& db_name = kDbName);

// The copy-and-paste walkthrough (shell commands) from the README of `source_dir`: the text
// between the lines "<!-- walkthrough:begin -->" and "<!-- walkthrough:end -->", without the
// Markdown fence lines. kNotFound when the README or the markers are missing.
absl::StatusOr<std::string> ReadWalkthrough(const std::string& source_dir);

// Writes `content` to `path` as a new file that only this user may read or write (mode 0600 from
// its creation on), for files that hold secrets. A file or link already at `path` is removed
// first, so a descriptor someone opened on it never sees the content.
absl::Status WriteOwnerOnlyFile(const std::string& path, std::string_view content);

class LocalSystem {
 public:
  // Starts every process and waits until each is ready: listening on its ports; a sidecar when
  // its log shows it attached to the broker. On any failure stops what it started and answers
  // why, naming the process and the end of its log.
  static absl::StatusOr<std::unique_ptr<LocalSystem>> Start(const LocalSystemOptions& options);

  // Stops every process (StopAll).
  ~LocalSystem();
  LocalSystem(const LocalSystem&) = delete;
  LocalSystem& operator=(const LocalSystem&) = delete;

  // Process names in the table's order ("mongo" only when the stand-in runs).
  std::vector<std::string> ProcessNames() const;

  // SIGKILL (a crash) and reap; the process stays down until Restart. kNotFound for an unknown
  // name; OK when it was not running.
  absl::Status Kill(std::string_view name);
  // SIGTERM, then SIGKILL after `grace`; reaps it. Same answers as Kill.
  absl::Status Stop(std::string_view name,
                    std::chrono::milliseconds grace = std::chrono::seconds(10));
  // Sends `signal` without waiting (SIGSTOP / SIGCONT to freeze and thaw). kNotFound for an
  // unknown name, kFailedPrecondition when it is not running.
  absl::Status Signal(std::string_view name, int signal);
  // Stops it when running, starts it again with the same arguments and waits until it is ready
  // as Start does (for "mongo": a restarted stand-in starts empty; re-seed if needed).
  absl::Status Restart(std::string_view name);
  // True while the process runs (reaps it once it has exited).
  bool Running(std::string_view name);
  // The file that receives the process's stdout and stderr (appended to across restarts).
  std::string LogPath(std::string_view name) const;
  // How the process last ended, for people, telling a stop asked for from a failure:
  // "stopped cleanly (SIGTERM)" when it ended after Stop or StopAll asked it to, whatever status
  // its program gives such a stop; "killed (SIGKILL) after not stopping within the grace time";
  // else "exited with status N" or "ended by signal N (name)". "running" while it runs, "not
  // started" before. Call Running first to notice an end.
  std::string Ending(std::string_view name) const;

  // Stops every process, the four programs first; idempotent.
  void StopAll();

  // Addresses.
  std::string WebBaseUrl() const;          // "http://127.0.0.1:8080"
  std::string FileStoreOrigin() const;     // "http://127.0.0.1:30000": stored files are read here
  std::string FileStoreUploadUrl() const;  // "http://127.0.0.1:60020"
  std::string BrokerAddress() const;       // "127.0.0.1:60041"
  // The token this run's broker asks of sidecars and clients ("authorization: Bearer <token>"),
  // made at start from the system's random source; for clients in this process (tests). It is
  // never printed: the programs get it in their environment or their 0600 overlay file.
  const std::string& BrokerToken() const { return broker_token_; }
  std::string MongoUri() const;            // given or "mongodb://127.0.0.1:<port>/?replicaSet=rs0"
  std::string DbName() const;              // kDbName
  std::string FixedUserId() const;         // kFixedUserId
  std::string StateDir() const;
  // What the seed at start wrote (empty when options.seed was false).
  const SeedSummary& seed() const { return seed_; }

  // The addresses as lines for people ("web  API http://127.0.0.1:8080 ..."), ending in a
  // newline; a password in the MongoDB URI is shown as "***".
  std::string Describe() const;

 private:
  struct Process;
  explicit LocalSystem(LocalSystemOptions options);
  absl::Status StartAll();
  absl::Status Spawn(Process& p);
  // Waits until every process of `group` is ready; fails as soon as one ends or the time is up.
  absl::Status AwaitReady(std::vector<Process*> group);
  Process* Find(std::string_view name);
  const Process* Find(std::string_view name) const;

  LocalSystemOptions options_;
  std::string mongo_uri_;
  std::string broker_token_;
  SeedSummary seed_;
  std::vector<std::unique_ptr<Process>> processes_;  // in the table's order
};

}  // namespace standins::system

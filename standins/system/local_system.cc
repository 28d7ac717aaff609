#include "standins/system/local_system.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "standins/testing/child_process.h"

namespace standins::system {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kavrel::testing::ChildProcess;

constexpr char kDebianPython[] = "/usr/bin/python3";
constexpr char kOverlayName[] = "local";
// The line a sidecar logs once the broker has taken it in.
constexpr char kSidecarAttachedLine[] = "Attach to broker success";

bool CanConnect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

// Whether a server could listen on 127.0.0.1:port now. SO_REUSEADDR as the servers set it, so
// connections of an earlier run in TIME_WAIT do not count as taken.
bool PortFree(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free =
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && listen(fd, 1) == 0;
  close(fd);
  return free;
}

// The fixed ports lie in Linux's ephemeral range (32768-60999), so a client connection of any
// program may briefly hold one as its own end, and after it closes, in TIME_WAIT for up to 60 s;
// no server can listen there meanwhile. Such a port is waited for; one that a server listens on
// fails at once.
absl::Status AwaitFreePort(int port) {
  const auto deadline = Clock::now() + std::chrono::seconds(65);
  while (!PortFree(port)) {
    if (CanConnect(port) || Clock::now() > deadline) {
      return absl::FailedPreconditionError(
          absl::StrCat("port ", port,
                       " on 127.0.0.1 is taken (is another local system or a test that uses "
                       "the local ports running?); the local system needs its fixed ports"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return absl::OkStatus();
}

// The URI for people: a password in it is replaced by "***".
std::string RedactedUri(const std::string& uri) {
  const size_t scheme = uri.find("://");
  const size_t at = uri.find('@', scheme == std::string::npos ? 0 : scheme + 3);
  if (scheme == std::string::npos || at == std::string::npos) return uri;
  const size_t colon = uri.find(':', scheme + 3);
  if (colon == std::string::npos || colon > at) return uri;
  return uri.substr(0, colon + 1) + "***" + uri.substr(at);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The last lines of a log, for error messages.
std::string Tail(const std::string& path, size_t lines = 15) {
  const std::string text = ReadFile(path);
  size_t pos = text.size();
  for (size_t n = 0; pos > 0 && n <= lines; ++n) {
    const size_t nl = text.rfind('\n', pos - 1);
    if (nl == std::string::npos) {
      pos = 0;
      break;
    }
    pos = nl;
    if (n == lines) ++pos;
  }
  return text.substr(pos);
}

// 32 random bytes from the kernel, as hex; empty when they cannot be read.
std::string NewBrokerToken() {
  std::ifstream random("/dev/urandom", std::ios::binary);
  unsigned char bytes[32];
  if (!random.read(reinterpret_cast<char*>(bytes), sizeof(bytes))) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  return token;
}

}  // namespace

struct LocalSystem::Process {
  std::string name;
  std::vector<std::string> argv;
  std::vector<std::string> env;  // "NAME=value" on top of this process's environment
  std::string working_dir;
  std::vector<int> ports;  // ready when each accepts connections
  std::string ready_line;  // ...and, when set, when the log holds this text after the start
  std::string log_path;
  uintmax_t log_start = 0;  // the log's size when the process was last started
  bool is_program = false;  // one of the four programs (stopped before the stand-ins)
  bool stop_asked = false;  // the last end was asked for (Stop, StopAll, Restart)
  ChildProcess child;
};

LocalSystem::LocalSystem(LocalSystemOptions options) : options_(std::move(options)) {}

LocalSystem::~LocalSystem() { StopAll(); }

absl::StatusOr<std::unique_ptr<LocalSystem>> LocalSystem::Start(const LocalSystemOptions& options) {
  if (options.bin_dir.empty() || options.source_dir.empty()) {
    return absl::InvalidArgumentError("bin_dir and source_dir are required");
  }
  if (options.sidecars < 0) return absl::InvalidArgumentError("sidecars must not be negative");
  std::unique_ptr<LocalSystem> system(new LocalSystem(options));
  if (absl::Status s = system->StartAll(); !s.ok()) {
    system->StopAll();
    return s;
  }
  return system;
}

absl::Status LocalSystem::StartAll() {
  std::error_code ec;
  const std::string bin = fs::absolute(options_.bin_dir, ec).lexically_normal().string();
  const std::string source = fs::absolute(options_.source_dir, ec).lexically_normal().string();
  for (const char* program :
       {"web", "scheduler", "broker", "sidecar", "fileserver_standin", "gpu_standin",
        "webui_standin", "segment_standin", "bodyseg_standin", "rewrite_standin"}) {
    if (access((bin + "/" + program).c_str(), X_OK) != 0) {
      return absl::NotFoundError(absl::StrCat(bin, "/", program, " is missing: build it first"));
    }
  }
  if (!fs::is_regular_file(source + "/resources/configs/application.yaml", ec)) {
    return absl::NotFoundError(
        absl::StrCat(source, " holds no resources/configs/application.yaml"));
  }

  if (options_.state_dir.empty()) {
    absl::StatusOr<std::string> dir = kavrel::testing::MakeTempDir("kavrel-local-");
    if (!dir.ok()) return dir.status();
    options_.state_dir = *dir;
  }
  options_.state_dir = fs::absolute(options_.state_dir, ec).lexically_normal().string();
  const std::string logs = options_.state_dir + "/logs";
  const std::string configs = options_.state_dir + "/configs";
  fs::create_directories(logs, ec);
  fs::create_directories(configs, ec);
  if (ec)
    return absl::InternalError(
        absl::StrCat("cannot create ", options_.state_dir, ": ", ec.message()));

  broker_token_ = NewBrokerToken();
  if (broker_token_.empty()) return absl::InternalError("cannot read /dev/urandom for the broker token");

  const bool own_mongo = options_.mongodb_uri.empty();
  if (own_mongo) {
    if (options_.mongo_port == 0) options_.mongo_port = kavrel::testing::FreeLoopbackPort();
    mongo_uri_ = absl::StrCat("mongodb://127.0.0.1:", options_.mongo_port, "/?replicaSet=rs0");
  } else {
    mongo_uri_ = options_.mongodb_uri;
  }

  // Every fixed port must be free before anything starts: a half-started system that talks to
  // another one's processes would be worse than no system.
  std::vector<int> fixed = {kFileUploadPort,       kFileOriginPort, kGpuPort,
                            kRewritePort,          kSegmentPort,    kBodySegmentPort,
                            kBrokerPort,
                            kSchedulerMetricsPort, kWebPort,        kWebMetricsPort};
  for (int i = 1; i <= std::max(options_.sidecars, 1); ++i) fixed.push_back(WebuiPort(i));
  if (own_mongo) fixed.insert(fixed.begin(), options_.mongo_port);
  for (int port : fixed) {
    if (absl::Status s = AwaitFreePort(port); !s.ok()) return s;
  }

  // `web` and `scheduler` read the repository's settings with this run's overlay.
  fs::copy_file(source + "/resources/configs/application.yaml", configs + "/application.yaml",
                fs::copy_options::overwrite_existing, ec);
  if (ec) return absl::InternalError(absl::StrCat("cannot copy application.yaml: ", ec.message()));
  {
    // The URI may carry a password: only this user may read the overlay.
    std::ostringstream overlay;
    overlay << "# Written by local_system for this run.\n"
            << "mongodb:\n  url: \"" << mongo_uri_ << "\"\n";
    if (!options_.query_shape_log.empty()) {
      overlay << "  queryShapeLog: \"" << options_.query_shape_log << "\"\n";
    }
    // The broker's client token for this run; the file is this user's alone.
    overlay << "sd:\n  broker:\n    token: \"" << broker_token_ << "\"\n"
            << "    plaintextToken: true\n";
    overlay << "web:\n  auth:\n    uid: \"" << kFixedUserId << "\"\n"
            << "    phoneNumber: \"" << kFixedUserPhoneNumber << "\"\n";
    if (!options_.scheduler_wakeups || !options_.scheduler_watch_writes) {
      overlay << "scheduler:\n";
      if (!options_.scheduler_wakeups) overlay << "  wakeups: false\n";
      if (!options_.scheduler_watch_writes) overlay << "  watchWrites: false\n";
    }
    if (absl::Status s = WriteOwnerOnlyFile(configs + "/" + kOverlayName + ".yaml", overlay.str());
        !s.ok()) {
      return absl::InternalError(absl::StrCat("cannot write the configuration overlay: ", s.message()));
    }
  }
  // The web UI host's model folder, which the first web UI stand-in fills.
  const std::string models = options_.state_dir + "/models";
  const std::vector<std::string> app_env = {
      "APP_CONFIG_DIR=" + configs, absl::StrCat("CONFIG_FILE=", kOverlayName),
      "I18N_DIR=" + source + "/resources/i18n", absl::StrCat("APP_PORT_NUM=", kFileOriginPort),
      "WEBUI_MODELS=" + models};

  auto add = [&](std::string name, std::vector<std::string> argv, std::vector<int> ports) {
    auto p = std::make_unique<Process>();
    p->name = std::move(name);
    p->argv = std::move(argv);
    p->ports = std::move(ports);
    p->working_dir = source;
    p->log_path = logs + "/" + p->name + ".log";
    processes_.push_back(std::move(p));
    return processes_.back().get();
  };
  auto local = [](int port) { return absl::StrCat("127.0.0.1:", port); };

  if (own_mongo) {
    add("mongo",
        {kDebianPython, source + "/standins/mongo/mongo_standin.py", "--port",
         std::to_string(options_.mongo_port), "--port-file", options_.state_dir + "/mongo.port"},
        {options_.mongo_port});
  }
  add("fileserver",
      {bin + "/fileserver_standin", "-upload", local(kFileUploadPort), "-origin",
       local(kFileOriginPort)},
      {kFileUploadPort, kFileOriginPort});
  add("gpu", {bin + "/gpu_standin", "-port", local(kGpuPort)}, {kGpuPort});
  for (int i = 1; i <= std::max(options_.sidecars, 1); ++i) {
    Process* webui =
        add(i == 1 ? std::string("webui") : absl::StrCat("webui-", i),
            {bin + "/webui_standin", "-port", local(WebuiPort(i)),
             absl::StrCat("-generationMs=", options_.webui_generation_time.count())},
            {WebuiPort(i)});
    if (i == 1) webui->argv.push_back("-models=" + models);
  }
  add("rewrite", {bin + "/rewrite_standin", "-port", local(kRewritePort)}, {kRewritePort});
  add("segment", {bin + "/segment_standin", "-port", local(kSegmentPort)}, {kSegmentPort});
  Process* bodyseg =
      add("bodyseg",
          {bin + "/bodyseg_standin", "-port", local(kBodySegmentPort), "-db", kDbName, "-origin",
           absl::StrCat("http://", local(kFileOriginPort))},
          {kBodySegmentPort});
  // The URI may carry a password: the environment, not the command line every user can read.
  bodyseg->env = {"BODYSEG_MONGODB_URI=" + mongo_uri_};
  // The broker listens on every interface, so it checks tokens here too: one made for this run,
  // handed over in the environment (never on a command line, which every user can read).
  Process* broker = add("broker", {bin + "/broker", absl::StrCat("-port=", kBrokerPort)}, {kBrokerPort});
  broker->env = {"BROKER_ATTACH_TOKEN=" + broker_token_, "BROKER_API_TOKEN=" + broker_token_};
  broker->is_program = true;
  for (int i = 1; i <= options_.sidecars; ++i) {
    Process* sidecar =
        add(absl::StrCat("sidecar-", i),
            {bin + "/sidecar", absl::StrCat("-name=local-sidecar-", i),
             "-broker=" + local(kBrokerPort), "-brokerTokenPlaintext",
             absl::StrCat("-webui=http://", local(WebuiPort(i)))},
            {});
    sidecar->env = {"SIDECAR_BROKER_TOKEN=" + broker_token_};
    sidecar->ready_line = kSidecarAttachedLine;
    sidecar->is_program = true;
  }
  Process* scheduler = add("scheduler", {bin + "/scheduler"}, {kSchedulerMetricsPort});
  scheduler->env = app_env;
  scheduler->is_program = true;
  Process* web = add("web", {bin + "/web"}, {kWebPort, kWebMetricsPort});
  web->env = app_env;
  web->is_program = true;

  // Two waves, each started at once and then awaited: the services and the broker, then what
  // uses them. The sidecars wait for their web UIs, `web` reads the GPU service's lists at start.
  std::vector<Process*> services, clients;
  for (auto& p : processes_) {
    const bool client =
        absl::StartsWith(p->name, "sidecar-") || p->name == "scheduler" || p->name == "web";
    (client ? clients : services).push_back(p.get());
  }
  for (Process* p : services) {
    if (absl::Status s = Spawn(*p); !s.ok()) return s;
  }
  if (absl::Status s = AwaitReady(services); !s.ok()) return s;
  // The catalogue goes in once the database answers and before anything reads it.
  if (options_.seed) {
    absl::StatusOr<SeedSummary> seeded = Seed(mongo_uri_, kDbName);
    if (!seeded.ok()) {
      return absl::Status(seeded.status().code(),
                          absl::StrCat("seeding ", RedactedUri(mongo_uri_),
                                       " failed: ", seeded.status().message()));
    }
    seed_ = *std::move(seeded);
  }
  for (Process* p : clients) {
    if (absl::Status s = Spawn(*p); !s.ok()) return s;
  }
  return AwaitReady(clients);
}

absl::Status LocalSystem::Spawn(Process& p) {
  // Only what this start writes counts for the ready line (the log is appended across restarts).
  std::error_code ec;
  p.log_start = fs::exists(p.log_path, ec) ? fs::file_size(p.log_path, ec) : 0;
  p.stop_asked = false;
  kavrel::testing::SpawnOptions spawn;
  spawn.extra_env = p.env;
  spawn.working_dir = p.working_dir;
  spawn.output_file = p.log_path;
  spawn.die_with_parent = true;
  spawn.own_process_group = true;
  absl::StatusOr<ChildProcess> child = ChildProcess::Spawn(p.argv, spawn);
  if (!child.ok()) return child.status();
  p.child = *std::move(child);
  return absl::OkStatus();
}

absl::Status LocalSystem::AwaitReady(std::vector<Process*> group) {
  const auto deadline = Clock::now() + options_.start_timeout;
  auto ready = [](const Process& p) {
    for (int port : p.ports) {
      if (!CanConnect(port)) return false;
    }
    if (p.ready_line.empty()) return true;
    const std::string log = ReadFile(p.log_path);
    return log.size() > p.log_start && log.find(p.ready_line, p.log_start) != std::string::npos;
  };
  while (!group.empty()) {
    for (auto it = group.begin(); it != group.end();) {
      Process& p = **it;
      // Asked first: a child that exited (for instance because it could not bind) must not pass
      // for ready because another process answers on its port.
      if (!p.child.Running()) {
        return absl::UnavailableError(absl::StrCat(p.name, " exited while starting; the end of ",
                                                   p.log_path, ":\n", Tail(p.log_path)));
      }
      if (ready(p)) {
        it = group.erase(it);
        continue;
      }
      if (Clock::now() > deadline) {
        p.child.Stop();
        return absl::DeadlineExceededError(
            absl::StrCat(p.name, " was not ready within ", options_.start_timeout.count(),
                         " ms; the end of ", p.log_path, ":\n", Tail(p.log_path)));
      }
      ++it;
    }
    if (!group.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return absl::OkStatus();
}

LocalSystem::Process* LocalSystem::Find(std::string_view name) {
  for (auto& p : processes_) {
    if (p->name == name) return p.get();
  }
  return nullptr;
}

const LocalSystem::Process* LocalSystem::Find(std::string_view name) const {
  for (const auto& p : processes_) {
    if (p->name == name) return p.get();
  }
  return nullptr;
}

std::vector<std::string> LocalSystem::ProcessNames() const {
  std::vector<std::string> names;
  for (const auto& p : processes_) names.push_back(p->name);
  return names;
}

absl::Status LocalSystem::Kill(std::string_view name) {
  Process* p = Find(name);
  if (p == nullptr)
    return absl::NotFoundError(absl::StrCat("no process named ", std::string(name)));
  if (p->child.Running()) {
    p->stop_asked = false;  // as a crash
    p->child.Signal(SIGKILL);
    p->child.Stop(std::chrono::seconds(5));  // reaps it
  }
  return absl::OkStatus();
}

absl::Status LocalSystem::Stop(std::string_view name, std::chrono::milliseconds grace) {
  Process* p = Find(name);
  if (p == nullptr)
    return absl::NotFoundError(absl::StrCat("no process named ", std::string(name)));
  if (p->child.Running()) p->stop_asked = true;
  p->child.Stop(grace);
  return absl::OkStatus();
}

absl::Status LocalSystem::Signal(std::string_view name, int signal) {
  Process* p = Find(name);
  if (p == nullptr)
    return absl::NotFoundError(absl::StrCat("no process named ", std::string(name)));
  if (!p->child.Running())
    return absl::FailedPreconditionError(absl::StrCat(std::string(name), " is not running"));
  p->child.Signal(signal);
  return absl::OkStatus();
}

absl::Status LocalSystem::Restart(std::string_view name) {
  Process* p = Find(name);
  if (p == nullptr)
    return absl::NotFoundError(absl::StrCat("no process named ", std::string(name)));
  p->child.Stop();
  for (int port : p->ports) {
    // The old listener is gone once the process is reaped; another program may have taken the
    // port since, which the start would only notice as a wrong peer.
    if (absl::Status s = AwaitFreePort(port); !s.ok()) return s;
  }
  if (absl::Status s = Spawn(*p); !s.ok()) return s;
  return AwaitReady({p});
}

bool LocalSystem::Running(std::string_view name) {
  Process* p = Find(name);
  return p != nullptr && p->child.Running();
}

std::string LocalSystem::LogPath(std::string_view name) const {
  const Process* p = Find(name);
  return p == nullptr ? std::string() : p->log_path;
}

void LocalSystem::StopAll() {
  // The programs first (web, scheduler, sidecars, broker), then the services they use, each group
  // signalled at once so that their stops overlap.
  for (bool programs : {true, false}) {
    for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) {
      if ((*it)->is_program == programs && (*it)->child.Running()) {
        (*it)->stop_asked = true;
        (*it)->child.Signal(SIGTERM);
      }
    }
    for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) {
      if ((*it)->is_program == programs) (*it)->child.Stop(std::chrono::seconds(10));
    }
  }
}

std::string LocalSystem::Ending(std::string_view name) const {
  const Process* p = Find(name);
  if (p == nullptr) return "";
  if (p->child.pid() > 0) return "running";
  const int status = p->child.last_status();
  if (status < 0) return "not started";
  const bool by_signal = WIFSIGNALED(status);
  const int signal = by_signal ? WTERMSIG(status) : 0;
  if (p->stop_asked && signal == SIGKILL) {
    return "killed (SIGKILL) after not stopping within the grace time";
  }
  // A program may end a stop with a status of its own (the scheduler's is 1) or by the signal.
  if (p->stop_asked && (!by_signal || signal == SIGTERM)) return "stopped cleanly (SIGTERM)";
  if (!by_signal) return absl::StrCat("exited with status ", WEXITSTATUS(status));
  return absl::StrCat("ended by signal ", signal, " (", strsignal(signal), ")");
}

std::string LocalSystem::WebBaseUrl() const { return absl::StrCat("http://127.0.0.1:", kWebPort); }
std::string LocalSystem::FileStoreOrigin() const {
  return absl::StrCat("http://127.0.0.1:", kFileOriginPort);
}
std::string LocalSystem::FileStoreUploadUrl() const {
  return absl::StrCat("http://127.0.0.1:", kFileUploadPort);
}
std::string LocalSystem::BrokerAddress() const { return absl::StrCat("127.0.0.1:", kBrokerPort); }
std::string LocalSystem::MongoUri() const { return mongo_uri_; }
std::string LocalSystem::DbName() const { return kDbName; }
std::string LocalSystem::FixedUserId() const { return kFixedUserId; }
std::string LocalSystem::StateDir() const { return options_.state_dir; }

std::string LocalSystem::Describe() const {
  std::string out;
  auto line = [&](const std::string& what, const std::string& where) {
    absl::StrAppend(&out, what, std::string(what.size() < 26 ? 26 - what.size() : 1, ' '), where,
                    "\n");
  };
  line("MongoDB", absl::StrCat(RedactedUri(mongo_uri_), Find("mongo") ? " (stand-in)" : "",
                               ", database ", kDbName));
  line("file store stand-in",
       absl::StrCat("upload ", FileStoreUploadUrl(), ", files served from ", FileStoreOrigin()));
  line("GPU service stand-in", absl::StrCat("http://127.0.0.1:", kGpuPort));
  std::string webuis;
  for (int i = 1; i <= std::max(options_.sidecars, 1); ++i) {
    absl::StrAppend(&webuis, i > 1 ? ", " : "", "http://127.0.0.1:", WebuiPort(i));
  }
  line(options_.sidecars > 1 ? "web UI stand-ins" : "web UI stand-in",
       absl::StrCat(webuis, options_.sidecars > 1 ? " (one per sidecar)" : ""));
  line("prompt-rewrite stand-in", absl::StrCat("http://127.0.0.1:", kRewritePort));
  line("segmentation stand-in", absl::StrCat("http://127.0.0.1:", kSegmentPort,
                                             " (also upscale /api/imgto4k and PSD /download)"));
  line("body-segment stand-in", absl::StrCat("http://127.0.0.1:", kBodySegmentPort,
                                             " (segments product and toy pictures)"));
  line("broker", absl::StrCat(BrokerAddress(), " (gRPC; checks a token made for this run)"));
  line("sidecars", absl::StrCat(options_.sidecars, " attached to the broker"));
  line("scheduler", absl::StrCat("metrics http://127.0.0.1:", kSchedulerMetricsPort, "/metrics"));
  line("web", absl::StrCat("API ", WebBaseUrl(), ", metrics http://127.0.0.1:", kWebMetricsPort,
                           "/metrics"));
  line("user", absl::StrCat(kFixedUserId, seed_.user_id.empty()
                                              ? ""
                                              : absl::StrCat(", ", seed_.power_balance, " power")));
  line("logs", options_.state_dir + "/logs/<process>.log");
  return out;
}

absl::Status WriteOwnerOnlyFile(const std::string& path, std::string_view content) {
  // A new file, 0600 from its creation: rewriting one already there would hand the content to
  // whoever opened it while its mode still let them, and a file made with the default mode is
  // readable until a later chmod.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    return absl::InternalError(absl::StrCat("cannot replace ", path, ": ", std::strerror(errno)));
  }
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return absl::InternalError(absl::StrCat("cannot create ", path, ": ", std::strerror(errno)));
  }
  while (!content.empty()) {
    const ssize_t n = write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      close(fd);
      return absl::InternalError(absl::StrCat("cannot write ", path, ": ", std::strerror(err)));
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  if (close(fd) != 0) {
    return absl::InternalError(absl::StrCat("cannot write ", path, ": ", std::strerror(errno)));
  }
  return absl::OkStatus();
}

absl::StatusOr<std::string> ReadWalkthrough(const std::string& source_dir) {
  const std::string path = source_dir + "/README.md";
  std::ifstream in(path);
  if (!in) return absl::NotFoundError(absl::StrCat("cannot read ", path));
  std::string line, out;
  bool inside = false, found = false;
  while (std::getline(in, line)) {
    if (line == "<!-- walkthrough:begin -->") {
      inside = found = true;
      continue;
    }
    if (line == "<!-- walkthrough:end -->") {
      if (!inside) break;
      return out;
    }
    if (inside && !absl::StartsWith(line, "```")) absl::StrAppend(&out, line, "\n");
  }
  return absl::NotFoundError(
      absl::StrCat(path, found ? " has no walkthrough end marker" : " has no walkthrough markers"));
}

}  // namespace standins::system

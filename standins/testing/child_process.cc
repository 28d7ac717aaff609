/*
 * Starts child programs, stops and reaps them, and polls files, ports and HTTP servers until they
 * are ready. Spawn builds the argument and environment arrays, then calls posix_spawn or hands
 * them to SpawnWithFork, depending on the options. Either way the result owns one pid, which
 * Running or Stop sets to -1 once the child is gone, so that later calls cannot signal a number
 * the kernel has reused. The waits measure time on the steady clock, so changing the system's date
 * neither stretches nor cuts them.
 */
#include "standins/testing/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include <httplib.h>

#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"

#ifndef KAVREL_DEFAULT_SOURCE_DIR
// Without a value from the build, the source folder is taken relative to the working directory.
#define KAVREL_DEFAULT_SOURCE_DIR "."
#endif

extern char** environ;

namespace kavrel::testing {

// fork + exec for what posix_spawn cannot do (the parent-death signal). Everything the child
// needs is prepared before the fork: between fork and exec the child of a multi-threaded parent
// may only make async-signal-safe calls. The child starts with no blocked signals and the
// default handling of the stop signals, whatever this process set up for itself (a program that
// waits for SIGTERM in a thread blocks it everywhere, and exec would pass that on).
absl::StatusOr<ChildProcess> ChildProcess::SpawnWithFork(const std::vector<char*>& args,
                                                         const std::vector<char*>& env,
                                                         const SpawnOptions& options) {
  int out_fd = -1;
  if (!options.output_file.empty()) {
    // Opened in the parent, so a relative path counts from this process's folder, not from
    // working_dir. O_APPEND keeps the two streams from overwriting each other.
    out_fd = open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out_fd < 0) {
      return absl::InternalError(
          absl::StrCat("open ", options.output_file, ": ", std::strerror(errno)));
    }
  }
  // The child reports a failed set-up or exec through this pipe (closed by a successful exec).
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    if (out_fd >= 0) close(out_fd);
    return absl::InternalError(absl::StrCat("pipe2: ", std::strerror(err)));
  }
  const pid_t parent = getpid();
  const char* dir = options.working_dir.empty() ? nullptr : options.working_dir.c_str();
  const int stdout_fd = out_fd >= 0 ? out_fd : options.stdout_fd;
  const bool discard = out_fd < 0 && options.stdout_fd < 0 && options.discard_stdout;
  const pid_t pid = fork();
  if (pid < 0) {
    const int err = errno;
    if (out_fd >= 0) close(out_fd);
    close(report[0]);
    close(report[1]);
    return absl::InternalError(absl::StrCat("fork: ", std::strerror(err)));
  }
  if (pid == 0) {
    // Holds the first failure; later steps run only while it is 0, so the parent learns the errno
    // of the step that really failed.
    int err = 0;
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, SIG_DFL);
    // Done before exec, and the parent waits for the report pipe to close, so the group exists by
    // the time Spawn returns.
    if (options.own_process_group && setpgid(0, 0) != 0) err = errno;
    if (err == 0 && options.die_with_parent) {
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) err = errno;
      // The parent may have ended before the signal was armed.
      if (err == 0 && getppid() != parent) _exit(127);
    }
    // The copy made by dup2 lacks close-on-exec, so the stream survives exec while the descriptor
    // opened above does not.
    if (err == 0 && stdout_fd >= 0 && dup2(stdout_fd, STDOUT_FILENO) < 0) err = errno;
    if (err == 0 && out_fd >= 0 && dup2(out_fd, STDERR_FILENO) < 0) err = errno;
    if (err == 0 && discard) {
      const int null_fd = open("/dev/null", O_WRONLY);
      if (null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0) err = errno;
    }
    if (err == 0 && dir != nullptr && chdir(dir) != 0) err = errno;
    if (err == 0) {
      // Returns only on failure. A relative args[0] is looked up after the chdir, so it counts
      // from working_dir.
      execve(args[0], args.data(), env.data());
      err = errno;
    }
    (void)!write(report[1], &err, sizeof(err));
    // _exit rather than exit: the parent's exit handlers and its copied, unflushed stdio buffers
    // must not run or be written here too.
    _exit(127);
  }
  if (out_fd >= 0) close(out_fd);
  // The parent's own write end has to go first, or the read below would never see the end of the
  // pipe.
  close(report[1]);
  int child_err = 0;
  ssize_t n;
  do {
    n = read(report[0], &child_err, sizeof(child_err));
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  // A whole int means failure: for a missing program the child writes ENOENT (2), n is 4 and Spawn
  // fails. A successful exec closes the pipe, and n is 0.
  if (n == static_cast<ssize_t>(sizeof(child_err))) {
    // The failed child is reaped here, as no ChildProcess will own it.
    waitpid(pid, nullptr, 0);
    return absl::InternalError(absl::StrCat("start ", args[0], ": ", std::strerror(child_err)));
  }
  return ChildProcess(pid);
}

absl::StatusOr<ChildProcess> ChildProcess::Spawn(const std::vector<std::string>& argv,
                                                 const SpawnOptions& options) {
  if (argv.empty()) return absl::InvalidArgumentError("empty argv");
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) env_storage.emplace_back(*e);
  for (const std::string& extra : options.extra_env) env_storage.push_back(extra);
  std::vector<char*> env;
  // Pointers are taken only once env_storage has stopped growing; a reallocation would move the
  // strings and leave them dangling.
  for (std::string& e : env_storage) env.push_back(e.data());
  env.push_back(nullptr);

  if (!options.output_file.empty() || options.die_with_parent || options.own_process_group) {
    return SpawnWithFork(args, env, options);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A given descriptor goes before discard_stdout, which is true by default, so callers need not
  // clear it.
  if (options.stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.stdout_fd, STDOUT_FILENO);
  } else if (options.discard_stdout) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (!options.working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
  }
  pid_t pid = -1;
  // Returns the error number itself instead of setting errno.
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return absl::InternalError(absl::StrCat("posix_spawn ", argv[0], ": ", std::strerror(rc)));
  }
  return ChildProcess(pid);
}

// The source is left with -1, so its destructor does not stop the child that has just moved.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), last_status_(std::exchange(other.last_status_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is stopped before its pid is overwritten; this can block for the
    // default grace period.
    Stop();
    pid_ = std::exchange(other.pid_, -1);
    last_status_ = std::exchange(other.last_status_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() { Stop(); }

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  // waitpid gives 0 while the child runs. ECHILD means there is nothing left to reap; last_status_
  // then keeps its earlier value.
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    if (r == pid_) last_status_ = status;
    pid_ = -1;
    return false;
  }
  return true;
}

void ChildProcess::Signal(int signal) {
  if (pid_ > 0) kill(pid_, signal);
}

int ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  // A stopped process keeps SIGTERM pending until it is continued.
  kill(pid_, SIGCONT);  // in case a test froze it
  auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  while (true) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) break;
    // Checked after waitpid, so a child that has just ended is reaped rather than killed; a grace
    // of 0 still gives one look.
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  // The raw wait status, not the exit code: on Linux, exit code 3 is stored as 768 and death by
  // SIGKILL as 9.
  last_status_ = status;
  return status;
}

absl::StatusOr<std::string> WaitForFile(const std::string& path, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::ifstream in(path);
    if (in) {
      std::stringstream content;
      content << in.rdbuf();
      std::string text = content.str();
      absl::string_view stripped = absl::StripTrailingAsciiWhitespace(text);
      // An empty file counts as not yet written, since a server may create it before filling it.
      if (!stripped.empty()) return std::string(stripped);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return absl::DeadlineExceededError(absl::StrCat("timed out waiting for ", path));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

absl::StatusOr<std::string> MakeTempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = absl::StrCat(base != nullptr && *base != '\0' ? base : "/tmp", "/", prefix, "XXXXXX");
  // mkdtemp replaces the six X's in place, so pattern then holds the real name.
  if (mkdtemp(pattern.data()) == nullptr) {
    return absl::InternalError(absl::StrCat("mkdtemp ", pattern, ": ", std::strerror(errno)));
  }
  return pattern;
}

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then tells which one it took.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

bool Eventually(const std::function<bool()>& predicate, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last try, so a condition that came true during the final sleep still counts.
  return predicate();
}

bool PortFree(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // As the servers do: connections of an earlier test lingering in TIME_WAIT do not hold a port.
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return free;
}

std::vector<std::string> ListenAddresses(int port) {
  // Each line: "sl local_address rem_address st ...", the address as the kernel's 32-bit words in
  // hexadecimal (as they lie in memory), the port in hexadecimal; state 0A is LISTEN.
  std::vector<std::string> out;
  for (const auto& [file, family] : {std::pair{"/proc/net/tcp", AF_INET}, std::pair{"/proc/net/tcp6", AF_INET6}}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      if (!(fields >> slot >> local >> remote >> state) || state != "0A") continue;
      const size_t colon = local.find(':');
      // For "0100007F:1F90" the colon is at 8 and the port is 0x1F90, 8080.
      if (colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
      unsigned char bytes[16] = {};
      // Eight hex digits make one word: 8 / 8 = 1 for IPv4, 32 / 8 = 4 for IPv6.
      const size_t words = colon / 8;
      if (words != (family == AF_INET ? 1u : 4u)) continue;
      for (size_t w = 0; w < words; ++w) {
        const uint32_t word = static_cast<uint32_t>(std::stoul(local.substr(w * 8, 8), nullptr, 16));
        // Copying the word in host order restores the address bytes: on a little-endian machine
        // 0100007F becomes 7F 00 00 01, that is 127.0.0.1.
        std::memcpy(bytes + 4 * w, &word, 4);
      }
      char text[INET6_ADDRSTRLEN] = {};
      if (inet_ntop(family, bytes, text, sizeof(text)) != nullptr) out.emplace_back(text);
    }
  }
  return out;
}

bool AnswersHttp(int port, const std::string& path, std::chrono::milliseconds limit) {
  httplib::Client probe("127.0.0.1", port);
  return Eventually(
      [&] {
        auto r = probe.Get(path);
        // A refused connection gives an empty result and is simply tried again.
        return r && r->status == 200;
      },
      limit);
}

std::string SourceDir() {
  const char* dir = std::getenv("KAVREL_SOURCE_DIR");
  return dir != nullptr && *dir != '\0' ? dir : KAVREL_DEFAULT_SOURCE_DIR;
}

std::string BuiltProgramsDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  // readlink adds no terminating zero, so the length comes from n.
  std::string exe(buf, static_cast<size_t>(n > 0 ? n : 0));
  std::string tests = exe.substr(0, exe.rfind('/'));
  // Cuts two path parts: /b/tests/x becomes /b/tests, then /b, giving /b/bin.
  return tests.substr(0, tests.rfind('/')) + "/bin";
}

std::string BuiltProgram(const std::string& name) { return BuiltProgramsDir() + "/" + name; }

}  // namespace kavrel::testing

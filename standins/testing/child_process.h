// Starting and stopping helper processes (stand-in servers) from tests, and the small waits and
// ports that go with them.
//
//   KAVREL_ASSIGN_OR_RETURN(ChildProcess server,
//       ChildProcess::Spawn({"/usr/bin/python3", "standins/foo/foo.py", "--port-file", file}));
//   KAVREL_ASSIGN_OR_RETURN(std::string port, WaitForFile(file, std::chrono::seconds(20)));
//   ...                                   // the destructor sends SIGTERM and reaps the child
//
// Move-only; not thread-safe (use from one thread, typically a fixture or a static).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace kavrel::testing {

struct SpawnOptions {
  // Extra "NAME=value" entries on top of this process's environment.
  std::vector<std::string> extra_env;
  // Sends the child's stdout to /dev/null (stderr is always inherited, for diagnostics).
  bool discard_stdout = true;
  // When set, the child's stdout instead (the write end of a pipe, say); the caller keeps and
  // closes its own descriptor.
  int stdout_fd = -1;
  // The child's working directory; empty: this process's.
  std::string working_dir;
  // When set, the child's stdout and stderr are appended to this file (created when missing);
  // stdout_fd and discard_stdout are then ignored.
  std::string output_file;
  // The child gets SIGKILL when the thread that spawned it ends (PR_SET_PDEATHSIG), so it cannot
  // outlive a crashed parent. Linux ties this to the spawning thread, not the process: spawn
  // from a thread that lives as long as the child should.
  bool die_with_parent = false;
  // The child leads a process group of its own, so a terminal's Ctrl-C reaches only this
  // process, which can then stop its children in order.
  bool own_process_group = false;
};

class ChildProcess {
 public:
  // argv[0] is the program path (not searched in PATH).
  static absl::StatusOr<ChildProcess> Spawn(const std::vector<std::string>& argv,
                                            const SpawnOptions& options = {});

  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Stop(): SIGTERM, then SIGKILL after the grace period.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // False once the child has exited (reaps it then).
  bool Running();
  // Sends SIGTERM, waits up to `grace`, then SIGKILL. Returns the exit status as waitpid gives it,
  // or -1 when there was no child.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // Sends a signal without waiting (e.g. SIGKILL to simulate a crash, SIGSTOP to freeze it).
  void Signal(int signal);
  // The wait status of the last child this object reaped (Running or Stop); -1 before that.
  int last_status() const { return last_status_; }

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  static absl::StatusOr<ChildProcess> SpawnWithFork(const std::vector<char*>& args,
                                                    const std::vector<char*>& env,
                                                    const SpawnOptions& options);

  pid_t pid_ = -1;
  int last_status_ = -1;
};

// Waits until `path` exists and is non-empty, and returns its content without trailing whitespace.
absl::StatusOr<std::string> WaitForFile(const std::string& path, std::chrono::milliseconds timeout);

// A fresh directory under $TMPDIR (or /tmp); not removed automatically.
absl::StatusOr<std::string> MakeTempDir(const std::string& prefix);

// A loopback TCP port that was free a moment ago.
int FreeLoopbackPort();

// Polls `predicate` every 20 ms until it holds or `limit` has passed; then its last answer.
bool Eventually(const std::function<bool()>& predicate,
                std::chrono::milliseconds limit = std::chrono::seconds(5));

// Whether a server could listen on the loopback port now: binds with the address reuse servers
// use, so that connections of earlier tests lingering in TIME_WAIT do not count as a listener.
bool PortFree(int port);

// The local addresses ("127.0.0.1", "0.0.0.0", "::") of the TCP sockets of this network namespace
// that listen on `port`, from /proc/net/tcp and /proc/net/tcp6; empty when none listens.
std::vector<std::string> ListenAddresses(int port);

// Whether GET `path` on the loopback port answers 200 within `limit` (polled).
bool AnswersHttp(int port, const std::string& path, std::chrono::milliseconds limit);

// The source folder: $KAVREL_SOURCE_DIR (ctest sets it), else the one the build was made from.
std::string SourceDir();

// A program of this build: <build>/bin/<name>, found from this process's own place one folder
// below the build (<build>/tests, <build>/bench).
std::string BuiltProgram(const std::string& name);
// The folder of this build's programs, <build>/bin.
std::string BuiltProgramsDir();

}  // namespace kavrel::testing

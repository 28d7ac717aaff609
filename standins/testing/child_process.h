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

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}

  pid_t pid_ = -1;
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

}  // namespace kavrel::testing

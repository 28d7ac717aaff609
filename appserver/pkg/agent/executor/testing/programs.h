// The real `broker` and `sidecar` programs as child processes, for end-to-end tests and
// benchmarks of the scheduler's inference path (the web UI stand-in runs in the test process).
//
//   executor::testing::BrokerProcess broker = BrokerProcess::Start().value();
//   executor::testing::SidecarProcess sidecar =
//       SidecarProcess::Start("sidecar-1", broker.Address(), webui->BaseUrl()).value();
//   ASSERT_TRUE(WaitForIdleSidecars(*client, "default", 1, std::chrono::seconds(20)));
//
// The programs are taken from $KAVREL_BINARY_DIR/bin (set by ctest; the build directory of this
// library otherwise). The broker serves one resource pool "supportModels:sd15" with the single
// queue "default", without token checks; sidecars read the repository's sidecar configuration
// (supportModels sd15), so they run with the source directory as working directory.
//
// Tests only; use from one thread.
#pragma once

#include <chrono>
#include <string>

#include "absl/status/statusor.h"
#include "imagegen/pkg/client/sd_client.h"
#include "standins/testing/child_process.h"

namespace kavrel::executor::testing {

// The folder of the built programs.
std::string ProgramDir();

class BrokerProcess {
 public:
  // Starts the broker on `port` (0: a free one) and waits until it listens.
  static absl::StatusOr<BrokerProcess> Start(int port = 0);

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // SIGKILL, as a crash would.
  void Kill();
  // Stops it (SIGTERM) and starts it again on the same port.
  absl::Status Restart();

 private:
  absl::Status Spawn();

  int port_ = 0;
  std::string dir_{};
  kavrel::testing::ChildProcess process_{};
};

class SidecarProcess {
 public:
  static absl::StatusOr<SidecarProcess> Start(const std::string& name, const std::string& broker,
                                              const std::string& webui);
  // SIGKILL, as a crash would.
  void Kill() { process_.Signal(9); }
  bool Running() { return process_.Running(); }

 private:
  kavrel::testing::ChildProcess process_{};
};

// Waits until the broker reports `n` idle sidecars serving `queue`.
bool WaitForIdleSidecars(imagegen::client::SdClient& client, const std::string& queue, int64_t n,
                         std::chrono::milliseconds limit);

// Whether something accepts TCP connections on 127.0.0.1:`port`.
bool Listening(int port);

}  // namespace kavrel::executor::testing

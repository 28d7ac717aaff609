/*
 * Starts the broker and sidecar programs as child processes and polls until they are usable.
 * BrokerProcess::Start picks the port and writes the configuration, and Spawn launches the program
 * and waits for its port; Restart goes through Spawn again with the same folder and port. A
 * sidecar is returned as soon as it is launched, so a test has to call WaitForIdleSidecars before
 * it relies on one.
 */
#include "appserver/pkg/agent/executor/testing/programs.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kavrel::executor::testing {

std::string ProgramDir() {
  // A variable that is set but empty counts as unset, so the path does not shrink to "/bin".
  const char* dir = std::getenv("KAVREL_BINARY_DIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : KAVREL_DEFAULT_BINARY_DIR) + "/bin";
}

bool Listening(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

absl::StatusOr<BrokerProcess> BrokerProcess::Start(int port) {
  BrokerProcess broker;
  broker.port_ = port != 0 ? port : kavrel::testing::FreeLoopbackPort();
  absl::StatusOr<std::string> dir = kavrel::testing::MakeTempDir("broker");
  if (!dir.ok()) return dir.status();
  broker.dir_ = *dir;
  std::filesystem::create_directories(broker.dir_ + "/resources/configs/broker");
  std::ofstream(broker.dir_ + "/resources/configs/broker/application.yaml") << R"(resPoolDivMethod: quantity
resPoolConfig:
  - LabelKey: "supportModels:sd15"
    SlotsNum: 1
    QueueAllocates:
      - Queue: default
        Num: 1
tokens: []
)";
  if (absl::Status s = broker.Spawn(); !s.ok()) return s;
  return broker;
}

absl::Status BrokerProcess::Spawn() {
  // The shell changes into the folder holding the configuration. `exec` then replaces the shell
  // with the broker, so that the signals sent by Kill reach the broker itself and not a parent
  // shell.
  absl::StatusOr<kavrel::testing::ChildProcess> child = kavrel::testing::ChildProcess::Spawn(
      {"/bin/sh", "-c",
       "cd '" + dir_ + "' && exec '" + ProgramDir() + "/broker' -port " + std::to_string(port_) +
           " -verifyToken=false"});
  if (!child.ok()) return child.status();
  process_ = *std::move(child);
  if (!kavrel::testing::Eventually([&] { return Listening(port_); }, std::chrono::seconds(30))) {
    return absl::DeadlineExceededError("broker did not listen on " + std::to_string(port_));
  }
  return absl::OkStatus();
}

void BrokerProcess::Kill() {
  process_.Signal(9);
  // Waits for the process to go, for at most 10 seconds; a timeout is not reported.
  kavrel::testing::Eventually([&] { return !process_.Running(); }, std::chrono::seconds(10));
}

absl::Status BrokerProcess::Restart() {
  process_.Stop();
  return Spawn();
}

absl::StatusOr<SidecarProcess> SidecarProcess::Start(const std::string& name, const std::string& broker,
                                                     const std::string& webui) {
  absl::StatusOr<kavrel::testing::ChildProcess> child = kavrel::testing::ChildProcess::Spawn(
      {ProgramDir() + "/sidecar", "-name", name, "-broker", broker, "-webui", webui,
       "-stopWebuiWhenCheckHealthFailed=false"});
  if (!child.ok()) return child.status();
  SidecarProcess sidecar;
  sidecar.process_ = *std::move(child);
  return sidecar;
}

bool WaitForIdleSidecars(imagegen::client::SdClient& client, const std::string& queue, int64_t n,
                         std::chrono::milliseconds limit) {
  return kavrel::testing::Eventually(
      [&] {
        absl::StatusOr<::broker::LoadReply> load = client.Load({});
        // A failed request counts as "not yet" and is retried until `limit`, as is a reply that
        // does not list the queue.
        if (!load.ok()) return false;
        auto it = load->queueidlesidecarnum().find(queue);
        return it != load->queueidlesidecarnum().end() && it->second >= n;
      },
      limit);
}

}  // namespace kavrel::executor::testing

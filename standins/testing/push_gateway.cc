/*
 * Runs a real push gateway as a child process and queries it over loopback HTTP. The constructor
 * writes a bcrypt login file, picks a port, spawns the program with both and polls it; a failure
 * on the way returns early and leaves ready_ false. Get builds a new client per call.
 */
#include "standins/testing/push_gateway.h"

#include <crypt.h>

#include <filesystem>
#include <fstream>

#include <httplib.h>

namespace kavrel::testing {

PushGateway::PushGateway() {
  absl::StatusOr<std::string> dir = MakeTempDir("pushgw-");
  if (!dir.ok()) return;
  dir_ = *dir;
  // bcrypt as the gateway expects; cost 5 keeps each check fast.
  char* salt = crypt_gensalt("$2b$", 5, nullptr, 0);
  const std::string hash = crypt(kPassword, salt);
  std::ofstream(dir_ + "/web.yml") << "basic_auth_users:\n  " << kUser << ": '" << hash << "'\n";
  // Set before the spawn, since Address() puts port_ into the arguments.
  port_ = FreeLoopbackPort();
  absl::StatusOr<ChildProcess> process = ChildProcess::Spawn(
      {"/usr/bin/prometheus-pushgateway", "--web.listen-address=" + Address(),
       "--web.config.file=" + dir_ + "/web.yml", "--persistence.file=", "--log.level=error"});
  if (!process.ok()) return;
  process_ = *std::move(process);
  // Status 0, meaning no answer yet, keeps the polling going.
  ready_ = Eventually([&] { return Get("/-/ready").first == 200; }, std::chrono::seconds(10));
}

PushGateway::~PushGateway() {
  // Stopped first, so the directory is not removed under a running gateway.
  process_.Stop();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

std::pair<int, std::string> PushGateway::Get(const std::string& path) const {
  httplib::Client client("127.0.0.1", port_);
  client.set_basic_auth(kUser, kPassword);
  auto result = client.Get(path.c_str());
  if (!result) return {0, ""};
  return {result->status, result->body};
}

}  // namespace kavrel::testing

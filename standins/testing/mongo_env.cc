/*
 * Gives tests a MongoDB URI, from the environment or from a Python server spawned on first need.
 * StartMongoStandin does the spawning for the shared server and for a caller's own: it asks for
 * port 0, then learns the real port from a file in a temporary directory and builds the URI from
 * it. The ChildProcess keeps the server alive, so it has to outlive every use of the URI.
 * UniqueDbName builds a name and contacts no server.
 */
#include "standins/testing/mongo_env.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "absl/strings/str_cat.h"
#include "standins/testing/child_process.h"

namespace kavrel::testing {
namespace {

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "MongoDB stand-in for tests: %s\n", why.c_str());
  std::abort();
}

std::string StartStandin() {
  // Lives until static destruction at process exit, which stops the server.
  static ChildProcess server;
  absl::StatusOr<MongoStandin> standin = StartMongoStandin();
  if (!standin.ok()) Fail(std::string(standin.status().message()));
  // The process leaves the local result before this function returns; otherwise the server would
  // stop with it while its URI was still in use.
  server = std::move(standin->process);
  return standin->uri;
}

}  // namespace

std::string MongoUri() {
  static std::once_flag once;
  static std::string uri;
  std::call_once(once, [] {
    const char* env = std::getenv("KAVREL_TEST_MONGODB_URI");
    // A variable that is set but empty counts as unset.
    uri = env != nullptr && *env != '\0' ? std::string(env) : StartStandin();
  });
  return uri;
}

absl::StatusOr<MongoStandin> StartMongoStandin() {
  absl::StatusOr<std::string> dir = MakeTempDir("kavrel-mongo-");
  if (!dir.ok()) return dir.status();
  std::string port_file = *dir + "/port";
  absl::StatusOr<ChildProcess> child =
      ChildProcess::Spawn({"/usr/bin/python3", SourceDir() + "/standins/mongo/mongo_standin.py",
                           "--port", "0", "--port-file", port_file});
  if (!child.ok()) return child.status();
  absl::StatusOr<std::string> port = WaitForFile(port_file, std::chrono::seconds(20));
  // The file goes first because rmdir needs an empty directory. Both go before the port is
  // checked, so a timeout is cleaned up too.
  std::remove(port_file.c_str());
  rmdir(dir->c_str());
  if (!port.ok()) return port.status();
  return MongoStandin{*std::move(child),
                      absl::StrCat("mongodb://127.0.0.1:", *port, "/?replicaSet=rs0")};
}

std::string UniqueDbName(std::string_view prefix) {
  static std::atomic<int> counter{0};
  std::string clean;
  for (char c : prefix.substr(0, 32)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    clean.push_back(ok ? c : '_');
  }
  if (clean.empty()) clean = "test";
  // The process id separates test processes on one server, the counter separates calls within one:
  // "task/store" in process 812 first gives "task_store_812_0".
  return absl::StrCat(clean, "_", getpid(), "_", counter.fetch_add(1));
}

}  // namespace kavrel::testing

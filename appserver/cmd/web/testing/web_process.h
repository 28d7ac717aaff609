// The built `web` for the API tests over HTTP: a child process started with a configuration
// folder, the messages of the repository and the file store's origin, and waited for until it
// answers /healthStatus.
//
//   auto web = web_testing::StartBuiltWeb({.config_dir = *dir, .config_file = "studio",
//                                          .origin_port = files->origin_port(), .port = port});
//   ASSERT_TRUE(web.ok()) << web.status();
//
// Not thread-safe: start from one thread (the suite's set-up).
#pragma once

#include <string>

#include "absl/status/statusor.h"
#include "standins/testing/child_process.h"

namespace kavrel::web_testing {

struct WebStart {
  std::string config_dir;   // APP_CONFIG_DIR: holds application.yaml and the overlay
  std::string config_file;  // CONFIG_FILE: the overlay's name; empty for none
  int origin_port = 0;      // APP_PORT_NUM: the file store's origin
  int port = 0;             // the configuration's web.port, where it is to answer
};

// kUnavailable when it does not answer within 60 s (it is stopped then).
absl::StatusOr<testing::ChildProcess> StartBuiltWeb(const WebStart& start);

}  // namespace kavrel::web_testing

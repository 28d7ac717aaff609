/*
 * Spawns the built `web` program with its settings in environment variables and hands the process
 * to the caller once its HTTP health path answers.
 */
#include "appserver/cmd/web/testing/web_process.h"

#include <chrono>

#include "absl/status/status.h"

namespace kavrel::web_testing {

absl::StatusOr<testing::ChildProcess> StartBuiltWeb(const WebStart& start) {
  testing::SpawnOptions spawn;
  spawn.extra_env = {"APP_CONFIG_DIR=" + start.config_dir, "CONFIG_FILE=" + start.config_file,
                     "I18N_DIR=" + testing::SourceDir() + "/resources/i18n",
                     "APP_PORT_NUM=" + std::to_string(start.origin_port)};
  absl::StatusOr<testing::ChildProcess> web =
      testing::ChildProcess::Spawn({testing::BuiltProgram("web")}, spawn);
  if (!web.ok()) return web.status();
  // The port is only polled here, never passed to the child, so it must match the configuration's.
  if (!testing::AnswersHttp(start.port, "/healthStatus", std::chrono::seconds(60))) {
    return absl::UnavailableError("web did not start");
  }
  return web;
}

}  // namespace kavrel::web_testing

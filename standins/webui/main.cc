// webui_standin: the Stable Diffusion web UI stand-in as a program, for the local run.
//   webui_standin -port 127.0.0.1:60040 -generationMs 1500 [-models /tmp/kavrel/models]
// Faults can be scripted while it runs: curl -d '{"generate_status":500}' <base>/_standin/faults
#include <cstdio>
#include <string>

#include <gflags/gflags.h>

#include "standins/common/program.h"
#include "standins/webui/webui_standin.h"

DEFINE_string(port, "127.0.0.1:60040", "the address to listen on, host:port");
DEFINE_int32(generationMs, 1500, "how long one txt2img or img2img generation takes, in milliseconds");
DEFINE_int32(maxSide, 768, "the largest width and height of a generated image, in pixels");
DEFINE_string(models, "", "a folder to fill with the web UI's model files, as its host has them");

int main(int argc, char** argv) {
  gflags::SetUsageMessage("a stand-in for the Stable Diffusion web UI HTTP API");
  // The last argument removes the parsed flags from argv.
  gflags::ParseCommandLineFlags(&argc, &argv, true);

  standins::webui::WebuiStandin::Options options;
  // A bad address ends the program with status 2, apart from status 1 for failures while filling
  // the folder or starting.
  if (!standins::ParsePortFlag(FLAGS_port, &options.host, &options.port)) return 2;
  options.generation_time = std::chrono::milliseconds(FLAGS_generationMs);
  options.max_side = FLAGS_maxSide;
  options.exit_on_stop = true;

  // Filled before the server starts, so the files are in place by the time a client can connect.
  // With the default empty flag no folder is touched.
  if (!FLAGS_models.empty()) {
    if (absl::Status filled = standins::webui::FillModelsFolder(FLAGS_models); !filled.ok()) {
      std::fprintf(stderr, "%s\n", filled.ToString().c_str());
      return 1;
    }
  }
  auto standin = standins::webui::WebuiStandin::Start(options);
  if (!standin.ok()) {
    std::fprintf(stderr, "%s\n", standin.status().ToString().c_str());
    return 1;
  }
  std::printf("web UI stand-in listening on %s\n", (*standin)->BaseUrl().c_str());
  // Output to a pipe or file is buffered in blocks; without the flush a script waiting for this
  // line would not see it while Wait blocks.
  std::fflush(stdout);
  (*standin)->Wait();
  // Printed after Wait returns, hence while the program is already on its way out.
  std::printf("web UI stand-in stopped by /_stop\n");
  (*standin)->Stop();
  return 0;
}

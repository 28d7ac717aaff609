// gpu_standin: the GPU service stand-in as a program, for the local run.
//   gpu_standin -port 127.0.0.1:60030
// Routes can be made to misbehave while it runs:
//   curl -d '{"route":"loras","mode":"html"}' http://127.0.0.1:60030/_standin/mode
#include <cstdio>
#include <string>

#include <gflags/gflags.h>

#include "standins/common/program.h"
#include "standins/gpu/gpu_standin.h"

DEFINE_string(port, "127.0.0.1:60030", "the address to listen on, host:port");

int main(int argc, char** argv) {
  gflags::SetUsageMessage("a stand-in for the GPU service's model lists");
  gflags::ParseCommandLineFlags(&argc, &argv, true);

  auto options = standins::gpu::GpuStandin::DefaultOptions();
  if (!standins::ParsePortFlag(FLAGS_port, &options.host, &options.port)) return 2;
  // Stop on SIGINT/SIGTERM through a waiting thread, never inside the handler.
  const standins::StopSignals signals;

  auto standin = standins::gpu::GpuStandin::Start(options);
  if (!standin.ok()) {
    std::fprintf(stderr, "%s\n", standin.status().ToString().c_str());
    return 1;
  }
  std::printf("GPU service stand-in listening on %s\n", (*standin)->BaseUrl().c_str());
  std::fflush(stdout);
  signals.Wait();
  (*standin)->Stop();
  return 0;
}

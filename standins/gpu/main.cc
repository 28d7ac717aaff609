// gpu_standin: the GPU service stand-in as a program, for the local run.
//   gpu_standin -port 127.0.0.1:60030
// Routes can be made to misbehave while it runs:
//   curl -d '{"route":"loras","mode":"html"}' http://127.0.0.1:60030/_standin/mode
#include <csignal>
#include <cstdio>
#include <string>

#include <gflags/gflags.h>

#include "standins/gpu/gpu_standin.h"

DEFINE_string(port, "127.0.0.1:60030", "the address to listen on, host:port");

int main(int argc, char** argv) {
  gflags::SetUsageMessage("a stand-in for the GPU service's model lists");
  gflags::ParseCommandLineFlags(&argc, &argv, true);

  auto options = standins::gpu::GpuStandin::DefaultOptions();
  const std::string addr = FLAGS_port;
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "-port wants host:port, got %s\n", addr.c_str());
    return 2;
  }
  options.host = colon == 0 ? "127.0.0.1" : addr.substr(0, colon);
  try {
    options.port = std::stoi(addr.substr(colon + 1));
  } catch (const std::exception&) {
    std::fprintf(stderr, "-port wants host:port, got %s\n", addr.c_str());
    return 2;
  }
  // Stop on SIGINT/SIGTERM through a waiting thread, never inside the handler.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto standin = standins::gpu::GpuStandin::Start(options);
  if (!standin.ok()) {
    std::fprintf(stderr, "%s\n", standin.status().ToString().c_str());
    return 1;
  }
  std::printf("GPU service stand-in listening on %s\n", (*standin)->BaseUrl().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  (*standin)->Stop();
  return 0;
}

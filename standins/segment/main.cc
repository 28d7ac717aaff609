// segment_standin: the segmentation service stand-in as a program, for the local run. The local
// edition's built-in segmentation ("default" and "fine") and upscale endpoints share port 30001,
// so by default it serves the upscale route on the same port.
//   segment_standin -port 127.0.0.1:30001
// Modes can be scripted while it runs:
//   curl -d '{"mode":"500"}' http://127.0.0.1:30001/_standin/segment/mode
//   curl -d '{"mode":"2001"}' http://127.0.0.1:30001/_standin/upscale/mode
//   curl -d '{"mode":"hang"}' http://127.0.0.1:30001/_standin/psd/mode
#include <httplib.h>

#include <cstdio>
#include <string>
#include <thread>

#include <gflags/gflags.h>

#include "standins/common/program.h"
#include "standins/psd/psd_standin.h"
#include "standins/segment/segment_standin.h"
#include "standins/upscale/upscale_standin.h"

DEFINE_string(port, "127.0.0.1:30001", "the address to listen on, host:port");
DEFINE_bool(upscale, true, "also serve the upscale service's route on the same port");
DEFINE_bool(psd, true, "also serve the PSD service's route (/download) on the same port");

int main(int argc, char** argv) {
  gflags::SetUsageMessage("a stand-in for the segmentation (and upscale) services");
  gflags::ParseCommandLineFlags(&argc, &argv, true);

  std::string host;
  int port = 0;
  if (!standins::ParsePortFlag(FLAGS_port, &host, &port)) return 2;
  // Stop on SIGINT/SIGTERM through a waiting thread, never inside the handler.
  const standins::StopSignals signals;

  httplib::Server server;
  server.set_tcp_nodelay(true);
  server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  auto segment = standins::segment::SegmentStandin::Mount(&server, {.host = host, .port = port});
  std::unique_ptr<standins::upscale::UpscaleStandin> upscale;
  if (FLAGS_upscale) upscale = standins::upscale::UpscaleStandin::Mount(&server, {.host = host, .port = port});
  std::unique_ptr<standins::psd::PsdStandin> psd;
  if (FLAGS_psd) psd = standins::psd::PsdStandin::Mount(&server, {.host = host, .port = port});
  if (!server.bind_to_port(host.c_str(), port)) {
    std::fprintf(stderr, "cannot listen on %s\n", FLAGS_port.c_str());
    return 1;
  }
  std::thread listener([&] { server.listen_after_bind(); });
  std::printf("segmentation stand-in listening on http://%s:%d%s\n", host.c_str(), port,
              FLAGS_upscale ? " (with the upscale route)" : "");
  std::fflush(stdout);
  signals.Wait();
  segment->Stop();
  if (upscale) upscale->Stop();
  if (psd) psd->Stop();
  server.stop();
  listener.join();
  return 0;
}

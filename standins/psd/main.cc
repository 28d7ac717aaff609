// psd_standin: the PSD service stand-in as a program of its own.
//   psd_standin -port 127.0.0.1:30003
// (The local run serves the PSD route from segment_standin, since the built-in PSD, segmentation
// and upscale endpoints share port 30001.) Modes can be scripted while it runs:
//   curl -d '{"mode":"slow","ms":15000}' http://127.0.0.1:30003/_standin/psd/mode
#include <cstdio>
#include <string>

#include <gflags/gflags.h>

#include "standins/common/program.h"
#include "standins/psd/psd_standin.h"

DEFINE_string(port, "127.0.0.1:30003", "the address to listen on, host:port");

int main(int argc, char** argv) {
  gflags::SetUsageMessage("a stand-in for the PSD service");
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  std::string host;
  int port = 0;
  if (!standins::ParsePortFlag(FLAGS_port, &host, &port)) return 2;
  const standins::StopSignals signals;
  auto psd = standins::psd::PsdStandin::Start({.host = host, .port = port});
  if (!psd.ok()) {
    std::fprintf(stderr, "%s\n", std::string(psd.status().message()).c_str());
    return 1;
  }
  std::printf("PSD stand-in listening on http://%s:%d/download\n", host.c_str(), (*psd)->Port());
  std::fflush(stdout);
  signals.Wait();
  (*psd)->Stop();
  return 0;
}

// rewrite_standin: the prompt-rewrite service stand-in as a program, for the local run.
//   rewrite_standin -port 127.0.0.1:60050
// Its mode can be scripted while it runs:
//   curl -d '{"mode":"500"}' http://127.0.0.1:60050/_standin/rewrite/mode
//   curl -d '{"mode":"refused","ms":5000}' http://127.0.0.1:60050/_standin/rewrite/mode
#include <cstdio>
#include <string>

#include <gflags/gflags.h>

#include "standins/common/program.h"
#include "standins/rewrite/rewrite_standin.h"

DEFINE_string(port, "127.0.0.1:60050", "the address to listen on, host:port");

int main(int argc, char** argv) {
  gflags::SetUsageMessage("a stand-in for the prompt-rewrite service");
  gflags::ParseCommandLineFlags(&argc, &argv, true);

  standins::rewrite::RewriteStandin::Options options;
  if (!standins::ParsePortFlag(FLAGS_port, &options.host, &options.port)) return 2;
  // Stop on SIGINT/SIGTERM through a waiting thread, never inside the handler.
  const standins::StopSignals signals;

  auto standin = standins::rewrite::RewriteStandin::Start(options);
  if (!standin.ok()) {
    std::fprintf(stderr, "%s\n", standin.status().ToString().c_str());
    return 1;
  }
  std::printf("prompt-rewrite stand-in listening on %s\n", (*standin)->BaseUrl().c_str());
  std::fflush(stdout);
  signals.Wait();
  (*standin)->Stop();
  return 0;
}

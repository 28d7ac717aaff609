// fileserver_standin: the file-store stand-in as a program, for the local run.
//   fileserver_standin -upload 127.0.0.1:60020 -origin 127.0.0.1:30000
// -origin defaults to 127.0.0.1 and the port in APP_PORT_NUM (else 30000). Faults can be scripted
// while it runs: curl -d '{"upload_status":500}' http://127.0.0.1:60020/_standin/faults
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gflags/gflags.h>

#include "standins/common/program.h"
#include "standins/fileserver/fileserver_standin.h"

// Both addresses are parsed by main into one Options, whose single host serves the two ports.
DEFINE_string(upload, "127.0.0.1:60020", "address of the upload service, host:port");
DEFINE_string(origin, "", "address of the application origin, host:port "
                          "(default 127.0.0.1 and APP_PORT_NUM, else 30000)");

int main(int argc, char** argv) {
  gflags::SetUsageMessage("a stand-in for the HTTP file store (upload service and origin)");
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  std::string origin = FLAGS_origin;
  if (origin.empty()) {
    const char* port = std::getenv("APP_PORT_NUM");
    origin = std::string("127.0.0.1:") + (port != nullptr && *port != '\0' ? port : "30000");
  }
  standins::fileserver::FileStoreStandin::Options options;
  std::string upload_host;
  std::string origin_host;
  if (!standins::SplitHostPort(FLAGS_upload, &upload_host, &options.upload_port) ||
      !standins::SplitHostPort(origin, &origin_host, &options.origin_port) ||
      upload_host != origin_host) {
    std::fprintf(stderr, "-upload and -origin want host:port on one host\n");
    return 2;
  }
  options.host = upload_host;

  const standins::StopSignals signals;

  auto standin = standins::fileserver::FileStoreStandin::Start(options);
  if (!standin.ok()) {
    std::fprintf(stderr, "%s\n", standin.status().ToString().c_str());
    return 1;
  }
  std::printf("file-store stand-in: uploads on %s, origin on %s\n",
              (*standin)->UploadBase().c_str(), (*standin)->OriginBase().c_str());
  // Output to a pipe or file is block-buffered, so without the flush a script waiting for this
  // line would not see it while the program sits in Wait().
  std::fflush(stdout);
  signals.Wait();
  (*standin)->Stop();
  return 0;
}

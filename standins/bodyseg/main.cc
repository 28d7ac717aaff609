// bodyseg_standin: the body-segmentation worker's stand-in as a program, for the local run. It
// segments the pictures of tasks whose body segmentation is pending (BodySegmenter) and listens
// on the body endpoint of the local edition, where GET /healthz answers, so that a reader of the
// settings finds something there.
//   BODYSEG_MONGODB_URI=mongodb://127.0.0.1:27017/?replicaSet=rs0 \
//     bodyseg_standin -port 127.0.0.1:30002 -origin http://127.0.0.1:30000
// The database's URI comes from the environment, where a password in it stays out of the
// process list.
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gflags/gflags.h>

#include "standins/bodyseg/body_segmenter.h"
#include "standins/common/program.h"

DEFINE_string(port, "127.0.0.1:30002", "the address to listen on, host:port");
DEFINE_string(db, "ai_native", "the database name");
DEFINE_string(origin, "http://127.0.0.1:30000", "where the file store serves stored files");

int main(int argc, char** argv) {
  gflags::SetUsageMessage("a stand-in for the body-segmentation worker");
  gflags::ParseCommandLineFlags(&argc, &argv, true);

  std::string host;
  int port = 0;
  if (!standins::ParsePortFlag(FLAGS_port, &host, &port)) return 2;
  const standins::StopSignals signals;

  httplib::Server server;
  server.Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  if (!server.bind_to_port(host.c_str(), port)) {
    std::fprintf(stderr, "cannot listen on %s\n", FLAGS_port.c_str());
    return 1;
  }
  std::thread listener([&] { server.listen_after_bind(); });
  const char* uri = std::getenv("BODYSEG_MONGODB_URI");
  standins::bodyseg::BodySegmenter segmenter(
      {.mongodb_uri = uri != nullptr ? uri : "mongodb://127.0.0.1:27017/?replicaSet=rs0", .db_name = FLAGS_db, .file_origin = FLAGS_origin});
  segmenter.Start();
  std::printf("body segmentation stand-in listening on http://%s:%d\n", host.c_str(), port);
  std::fflush(stdout);
  signals.Wait();
  segmenter.Stop();
  server.stop();
  listener.join();
  return 0;
}

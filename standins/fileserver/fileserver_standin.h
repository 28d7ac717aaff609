// A stand-in for the HTTP file store, for tests and the local run: an upload service and the
// application origin that serves the uploaded files back, both in memory.
//
//   Upload service (default 127.0.0.1:60020): POST multipart/form-data with one part "file" whose
//   file name is the stored name, to one of the routes below. Status 200 stores the bytes under the
//   route's key prefix followed by the file name.
//     /output/inference_params/  -> nativestorage/output/inference_params/
//     /                          -> nativestorage/
//     /upload/                   -> nativefile/upload/
//     /output/txt2img/           -> nativefile/output/txt2img/
//     /output/img2img/           -> nativefile/output/img2img/
//   Origin (default 127.0.0.1:$APP_PORT_NUM, else 30000): GET /<key> answers the stored bytes, 404
//   for unknown keys.
//
// Faults are scripted with SetFaults() in process, or over HTTP with POST /_standin/faults on the
// upload service and a JSON object of the `Faults` fields to change.
//
//   auto store = standins::fileserver::FileStoreStandin::Start({}).value();
//   Faults f; f.upload_status = 500; store->SetFaults(f);
//   ... point the client at store->UploadBase() and store->OriginBase() ...
//
// Thread-safety: every member may be called from any thread while the servers run.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"

namespace standins::fileserver {

struct Route {
  std::string upload_path;  // path of the upload request
  std::string key_prefix;   // where the origin publishes what arrives there
};
std::vector<Route> DefaultRoutes();

struct Faults {
  int upload_status = 200;    // status of every upload (nothing is stored unless 200)
  int upload_delay_ms = 0;    // delay before an upload is answered
  int get_status = 200;       // status of every origin GET of a stored key (404 stays 404)
  int get_delay_ms = 0;       // delay before an origin GET is answered
};

// One upload as it arrived.
struct Upload {
  std::string path;
  std::string request_content_type;
  std::string field_name;
  std::string file_name;
  std::string part_content_type;
  std::string content;
  size_t part_count = 0;
};

class FileStoreStandin {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int upload_port = 0;  // 0: any free port
    int origin_port = 0;  // 0: any free port
    std::vector<Route> routes = DefaultRoutes();
  };

  static absl::StatusOr<std::unique_ptr<FileStoreStandin>> Start(const Options& options);
  ~FileStoreStandin();
  FileStoreStandin(const FileStoreStandin&) = delete;
  FileStoreStandin& operator=(const FileStoreStandin&) = delete;

  int upload_port() const;
  int origin_port() const;
  std::string UploadBase() const;  // "http://127.0.0.1:<upload port>"
  std::string OriginBase() const;  // "http://127.0.0.1:<origin port>"

  void SetFaults(const Faults& faults);
  // Runs `hook` in the upload's server thread once an upload has arrived, before it is stored
  // and answered: a test makes something happen at that moment. Empty: none.
  void SetUploadHook(std::function<void(const Upload&)> hook);
  // Stores or reads a file directly under its key.
  void PutFile(const std::string& key, std::string bytes);
  std::optional<std::string> GetFile(const std::string& key) const;
  std::vector<Upload> Uploads() const;

  // Blocks until Stop() is called from another thread.
  void Wait();
  void Stop();

 private:
  struct State;
  explicit FileStoreStandin(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace standins::fileserver

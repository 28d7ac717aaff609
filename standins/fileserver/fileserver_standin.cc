/*
 * Runs two HTTP servers over one in-memory map from key to bytes: POSTs to the first fill it and
 * GETs on the second read it. Start binds both ports, gives each server a listening thread and
 * returns once both run; Stop ends and joins them. The upload and GET handlers copy the faults on
 * entry, so a change made during their delay affects later requests only. One mutex guards the
 * map, the upload log, the faults, the hook and the stop flag; it is not held across delays, hook
 * calls or joins.
 */
#include "standins/fileserver/fileserver_standin.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "nlohmann/json.hpp"

namespace standins::fileserver {

std::vector<Route> DefaultRoutes() {
  return {
      {"/output/inference_params/", "nativestorage/output/inference_params/"},
      {"/", "nativestorage/"},
      {"/upload/", "nativefile/upload/"},
      {"/output/txt2img/", "nativefile/output/txt2img/"},
      {"/output/img2img/", "nativefile/output/img2img/"},
  };
}

namespace {

// Refuses an empty name, a leading slash, a backslash, control characters and ".." anywhere, so
// even "a..b.png" fails. A slash further in is allowed: "sub/a.png" passes and becomes part of the
// key.
bool SafeName(const std::string& name) {
  if (name.empty() || name.find("..") != std::string::npos || name.front() == '/') return false;
  for (char c : name) {
    // Without the cast, bytes of 0x80 and above would be negative where char is signed and count
    // as control characters, which would refuse UTF-8 names.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\') return false;
  }
  return true;
}

// Goes by the key's suffix alone, case-sensitively: "a.png" is image/png, while "a.PNG" falls
// through to application/octet-stream. The content type the uploader sent plays no part.
std::string ContentTypeOf(const std::string& key) {
  auto ends = [&](const char* s) {
    std::string suffix(s);
    return key.size() >= suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  if (ends(".png")) return "image/png";
  if (ends(".jpg") || ends(".jpeg")) return "image/jpeg";
  if (ends(".webp")) return "image/webp";
  if (ends(".json")) return "application/json";
  return "application/octet-stream";
}

}  // namespace

// The handlers hold a raw pointer to this object, so it must stay at one address and outlive both
// threads.
struct FileStoreStandin::State {
  Options options;
  httplib::Server upload;
  httplib::Server origin;
  std::thread upload_thread;
  std::thread origin_thread;
  int upload_port = 0;
  int origin_port = 0;

  // Guards the members below it. The options and ports above need no lock, because they are set
  // before the threads start and not changed afterwards.
  mutable std::mutex mu;
  std::condition_variable stopped_cv;
  bool stopped = false;
  Faults faults;
  std::function<void(const Upload&)> upload_hook;
  std::map<std::string, std::string> files;
  std::vector<Upload> uploads;

  Faults CurrentFaults() {
    std::lock_guard<std::mutex> lock(mu);
    return faults;
  }

  // Records the upload and runs the hook before any check, so uploads that end in 404, 400 or a
  // scripted status also show in Uploads(). The checks then run in a fixed order: unknown route,
  // scripted status, missing part, bad name. Only a request that passes them all is stored.
  void HandleUpload(const httplib::Request& req, httplib::Response& res) {
    Faults f = CurrentFaults();
    if (f.upload_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f.upload_delay_ms));
    const Route* route = nullptr;
    for (const Route& r : options.routes) {
      // The whole path must match, final slash included. There is no break, so the last of several
      // routes with the same path wins.
      if (r.upload_path == req.path) route = &r;
    }
    Upload seen;
    seen.path = req.path;
    seen.request_content_type = req.get_header_value("Content-Type");
    seen.part_count = req.files.size();
    auto part = req.files.find("file");
    if (part != req.files.end()) {
      seen.field_name = part->first;
      seen.file_name = part->second.filename;
      seen.part_content_type = part->second.content_type;
      seen.content = part->second.content;
    }
    std::function<void(const Upload&)> hook;
    {
      std::lock_guard<std::mutex> lock(mu);
      uploads.push_back(seen);
      // The hook is copied so that it can run without the lock; it may then call members such as
      // GetFile or PutFile, which take the same mutex.
      hook = upload_hook;
    }
    if (hook) hook(seen);
    if (route == nullptr) {
      res.status = 404;
      res.set_content("no upload route " + req.path, "text/plain");
      return;
    }
    if (f.upload_status != 200) {
      res.status = f.upload_status;
      res.set_content("scripted failure", "text/plain");
      return;
    }
    if (part == req.files.end() || !req.is_multipart_form_data()) {
      res.status = 400;
      res.set_content("multipart part \"file\" missing", "text/plain");
      return;
    }
    if (!SafeName(seen.file_name)) {
      res.status = 400;
      res.set_content("file name refused", "text/plain");
      return;
    }
    // For example, "a.png" sent to "/upload/" gets the key "nativefile/upload/a.png". Uploading
    // the same name to the same route again replaces the bytes.
    std::string key = route->key_prefix + seen.file_name;
    {
      std::lock_guard<std::mutex> lock(mu);
      files[key] = seen.content;
    }
    res.status = 200;
    res.set_content(nlohmann::json{{"key", key}}.dump(), "application/json");
  }

  void HandleGet(const httplib::Request& req, httplib::Response& res) {
    Faults f = CurrentFaults();
    if (f.get_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f.get_delay_ms));
    // Keys have no leading slash, so the path "/nativestorage/x.json" looks up
    // "nativestorage/x.json".
    std::string key = req.path.empty() ? "" : req.path.substr(1);
    std::optional<std::string> content;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = files.find(key);
      if (it != files.end()) content = it->second;
    }
    // Looked up before the scripted status is applied, so an unknown key answers 404 whatever
    // get_status says.
    if (!content) {
      res.status = 404;
      res.set_content("404 page not found", "text/plain");
      return;
    }
    if (f.get_status != 200) {
      res.status = f.get_status;
      res.set_content("scripted failure", "text/plain");
      return;
    }
    res.status = 200;
    res.set_content(*content, ContentTypeOf(key));
  }

  // Changes only the fields present in the body and answers all four as they now stand, so "{}"
  // just reads them back.
  void HandleFaults(const httplib::Request& req, httplib::Response& res) {
    // With exceptions off, malformed JSON gives a discarded value, which is not an object and so
    // ends in the 400 below.
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
      res.status = 400;
      return;
    }
    std::lock_guard<std::mutex> lock(mu);
    faults.upload_status = body.value("upload_status", faults.upload_status);
    faults.upload_delay_ms = body.value("upload_delay_ms", faults.upload_delay_ms);
    faults.get_status = body.value("get_status", faults.get_status);
    faults.get_delay_ms = body.value("get_delay_ms", faults.get_delay_ms);
    res.set_content(nlohmann::json{{"upload_status", faults.upload_status},
                                   {"upload_delay_ms", faults.upload_delay_ms},
                                   {"get_status", faults.get_status},
                                   {"get_delay_ms", faults.get_delay_ms}}
                        .dump(),
                    "application/json");
  }
};

FileStoreStandin::FileStoreStandin(std::unique_ptr<State> state) : state_(std::move(state)) {}

absl::StatusOr<std::unique_ptr<FileStoreStandin>> FileStoreStandin::Start(const Options& options) {
  auto state = std::make_unique<State>();
  state->options = options;
  // Moving the unique_ptr into the result later does not move the State, so the pointer captured
  // by the handlers stays valid.
  State* s = state.get();
  s->upload.set_tcp_nodelay(true);
  s->origin.set_tcp_nodelay(true);
  // Must be registered before the catch-all: cpp-httplib takes the first pattern that matches, and
  // ".*" would treat this request as an upload.
  s->upload.Post("/_standin/faults",
                 [s](const httplib::Request& req, httplib::Response& res) { s->HandleFaults(req, res); });
  s->upload.Post(".*", [s](const httplib::Request& req, httplib::Response& res) { s->HandleUpload(req, res); });
  s->origin.Get(".*", [s](const httplib::Request& req, httplib::Response& res) { s->HandleGet(req, res); });

  // Answers the port actually bound, or a value of 0 or less on failure.
  auto bind = [&](httplib::Server& server, int port) -> int {
    if (port == 0) return server.bind_to_any_port(options.host.c_str());
    return server.bind_to_port(options.host.c_str(), port) ? port : -1;
  };
  s->upload_port = bind(s->upload, options.upload_port);
  if (s->upload_port <= 0) {
    return absl::UnavailableError("cannot listen on " + options.host + ":" +
                                  std::to_string(options.upload_port));
  }
  s->origin_port = bind(s->origin, options.origin_port);
  if (s->origin_port <= 0) {
    return absl::UnavailableError("cannot listen on " + options.host + ":" +
                                  std::to_string(options.origin_port));
  }
  // Threads start only after both binds have succeeded. The error returns above can therefore drop
  // the State with nothing to join.
  s->upload_thread = std::thread([s] { s->upload.listen_after_bind(); });
  s->origin_thread = std::thread([s] { s->origin.listen_after_bind(); });
  // stop() has no effect on a cpp-httplib server that is not running yet, so waiting here lets
  // Stop() work as soon as Start returns.
  while (!s->upload.is_running() || !s->origin.is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::unique_ptr<FileStoreStandin>(new FileStoreStandin(std::move(state)));
}

FileStoreStandin::~FileStoreStandin() { Stop(); }

int FileStoreStandin::upload_port() const { return state_->upload_port; }
int FileStoreStandin::origin_port() const { return state_->origin_port; }
std::string FileStoreStandin::UploadBase() const {
  return "http://" + state_->options.host + ":" + std::to_string(state_->upload_port);
}
std::string FileStoreStandin::OriginBase() const {
  return "http://" + state_->options.host + ":" + std::to_string(state_->origin_port);
}

// Replaces all four fields, unlike the HTTP route: a field left at its default goes back to 200 or
// 0.
void FileStoreStandin::SetFaults(const Faults& faults) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->faults = faults;
}

// An upload that has already copied the previous hook may still run it after this returns.
void FileStoreStandin::SetUploadHook(std::function<void(const Upload&)> hook) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->upload_hook = std::move(hook);
}

// Bypasses the routes, the name check and the upload log. The key is used as given, so leave out
// the leading slash or the origin will not find it.
void FileStoreStandin::PutFile(const std::string& key, std::string bytes) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->files[key] = std::move(bytes);
}

std::optional<std::string> FileStoreStandin::GetFile(const std::string& key) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->files.find(key);
  if (it == state_->files.end()) return std::nullopt;
  return it->second;
}

std::vector<Upload> FileStoreStandin::Uploads() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->uploads;
}

void FileStoreStandin::Wait() {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->stopped_cv.wait(lock, [this] { return state_->stopped; });
}

// Later calls return at once, which lets the destructor follow an explicit Stop().
void FileStoreStandin::Stop() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->stopped) return;
    state_->stopped = true;
  }
  // The lock is released by now because running handlers need it to finish; joining while holding
  // it would deadlock.
  state_->stopped_cv.notify_all();
  state_->upload.stop();
  state_->origin.stop();
  if (state_->upload_thread.joinable()) state_->upload_thread.join();
  if (state_->origin_thread.joinable()) state_->origin_thread.join();
}

}  // namespace standins::fileserver

// A small stand-in for the Stable Diffusion web UI's HTTP API, for tests and the local run (no real
// web UI can run on these machines). It serves the calls the sidecar and the backend make:
//
//   POST /sdapi/v1/txt2img, /sdapi/v1/img2img   PNG images (base64, MakePicture), after a generation
//                                               time during which /sdapi/v1/progress rises 0 -> 1
//   GET  /sdapi/v1/progress                     {"progress", "eta_relative", "state", ...}
//   POST /sdapi/v1/interrupt                    ends the running generation early
//   GET/POST /sdapi/v1/options                  the options object; POST merges keys into it
//   POST /sdapi/v1/refresh-checkpoints, refresh-vae, refresh-loras
//   POST /controlnet/detect, GET /controlnet/model_list, POST /sdapi/v1/interrogate
//   GET  /sdapi/v1/upscalers, latent-upscale-modes, sd-models, sd-vae, loras
//   POST /_stop                                 counted; the program exits after answering
//
// Faults are scripted with SetFaults() in process, or over HTTP with POST /_standin/faults and a
// JSON object of the `Faults` fields to change (GET /_standin/state shows counters and faults).
//
// Example (in a test):
//   auto webui = standins::webui::WebuiStandin::Start({}).value();
//   webui->SetGenerationTime(std::chrono::milliseconds(200));
//   Faults f; f.generate_status = 500; webui->SetFaults(f);
//   ... point the client at webui->BaseUrl() ...
//   EXPECT_EQ(webui->Counters().interrupts, 1);
//
// Thread-safety: every member may be called from any thread while the server runs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace standins::webui {

// Scripted misbehaviour. The defaults answer like a healthy web UI.
struct Faults {
  int generate_status = 200;             // status of txt2img / img2img (body {"error": ...} if not 200)
  bool generate_without_images = false;  // answer 200 with "images": []
  bool generate_hang = false;            // never answer until interrupted or stopped
  int health_status = 200;               // status of GET /sdapi/v1/progress
  int health_delay_ms = 0;               // delay before answering /sdapi/v1/progress
  std::string checkpoint_suffix;         // appended on read-back of sd_model_checkpoint, e.g. " [6ce0161689]"
  int options_post_status = 200;         // status of POST /sdapi/v1/options (the options stay unchanged)
  bool ignore_checkpoint_switch = false; // POST /sdapi/v1/options keeps the old checkpoint
  // A JSON object whose keys replace those of the GET /sdapi/v1/options answer (null removes
  // the key); empty: the stored options as they are.
  std::string options_readback_json;
  int interrupt_status = 200;
  int detect_status = 200;
  int interrogate_status = 200;
  int stop_status = 200;
  int stop_delay_ms = 0;                 // delay before answering POST /_stop
  int refresh_status = 200;
  // A successful txt2img / img2img answer sends its headers at once and then its body in a few
  // pieces spread over this many milliseconds (0: all at once), like a large answer on a slow link.
  int generate_trickle_ms = 0;
  // When not empty: the body of a successful txt2img / img2img answer, sent as it is (for
  // answers of an exact size).
  std::string generate_answer;
};

// What the stand-in has seen, for assertions.
struct Counters {
  int txt2img = 0;
  int img2img = 0;
  int interrupts = 0;
  int progress = 0;
  int options_posts = 0;
  int options_gets = 0;
  int refreshes = 0;
  int stops = 0;
  std::chrono::steady_clock::time_point last_stop_at;  // when the last POST /_stop arrived
  int detects = 0;
  int interrogates = 0;
  // Trickled answers (generate_trickle_ms) that have reached their last piece; counted before that
  // piece is written, so a client that holds a whole body always finds it counted.
  int trickled_answers_done = 0;
  std::vector<std::string> options_post_bodies;  // in arrival order
  std::string last_generate_body;
  std::string last_detect_body;
  std::string last_interrogate_body;
  std::vector<std::string> content_types;        // Content-Type of every request, in order
};

class WebuiStandin {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: any free port
    std::chrono::milliseconds generation_time{1500};
    // Generated images take the requested size, capped at this many pixels a side for speed.
    int max_side = 768;
    bool exit_on_stop = false;  // the program ends after answering /_stop
  };

  // Binds and starts serving on its own threads. Fails when the address cannot be bound.
  static absl::StatusOr<std::unique_ptr<WebuiStandin>> Start(Options options);
  ~WebuiStandin();  // stops and joins; any request still hanging is answered 503

  int Port() const;
  std::string BaseUrl() const;  // "http://127.0.0.1:<port>"

  void SetGenerationTime(std::chrono::milliseconds t);
  void SetFaults(const Faults& faults);
  Faults GetFaults() const;
  // Changes some faults and keeps the rest, in one step:
  //   standin->UpdateFaults([](Faults& f) { f.generate_status = 500; });
  void UpdateFaults(const std::function<void(Faults&)>& change);
  Counters GetCounters() const;
  // The current value of an option as JSON text ("null" when unset).
  std::string OptionJson(const std::string& key) const;

  // Blocks until /_stop has been answered (with exit_on_stop) or Stop() was called.
  void Wait();
  void Stop();

  class Impl;

 private:
  explicit WebuiStandin(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The ADetailer detection models this web UI offers, as files in <dir>/adetailer (the folder the
// backend reads through WEBUI_MODELS); creates the folders, leaves other files alone.
absl::Status FillModelsFolder(const std::string& dir);
inline constexpr const char* kADetailerModelFiles[] = {"face_yolov8n.pt", "hand_yolov8n.pt",
                                                        "person_yolov8n-seg.pt"};

// Makes a PNG of `width` x `height` pixels in one colour with a diagonal stripe; for tests too.
std::string MakePng(int width, int height, unsigned seed);

}  // namespace standins::webui

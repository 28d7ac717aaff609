/*
 * Runs an HTTP server that imitates an image generation API with fixed lists, drawn pictures and
 * scripted faults. Start() builds an Impl, which registers the routes, binds and listens on a
 * thread of its own; handlers run on pool threads. One mutex guards the changeable state, and one
 * condition variable wakes whatever waits for a stop, an interrupt or a deadline. A generation
 * copies the faults, queues behind the one before it, waits out its time and then answers. Once
 * serving, Stop() has to run before the Impl is destroyed, and the destructor sees to that.
 */
#include "standins/webui/webui_standin.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "absl/status/status.h"
#include "base/base64.h"
#include "standins/webui/picture.h"

namespace standins::webui {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr char kDefaultCheckpoint[] = "realisticVisionV51_v51VAE.safetensors";

// Fills the response object; httplib sends it after the handler returns, so calling this with mu_
// held does no socket work. A nullptr body becomes the JSON text null.
void ReplyJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

}  // namespace

absl::Status FillModelsFolder(const std::string& dir) {
  const std::filesystem::path adetailer = std::filesystem::path(dir) / "adetailer";
  std::error_code ec;
  std::filesystem::create_directories(adetailer, ec);
  if (ec) return absl::InternalError("cannot create " + adetailer.string() + ": " + ec.message());
  // Append mode creates a missing file and keeps the content of one that is there. The first
  // failure ends the loop and leaves the files made so far.
  for (const char* name : kADetailerModelFiles) {
    // Empty files: the backend only lists their names.
    std::ofstream file(adetailer / name, std::ios::app);
    if (!file) return absl::InternalError("cannot write " + (adetailer / name).string());
  }
  return absl::OkStatus();
}

class WebuiStandin::Impl {
 public:
  explicit Impl(Options options) : options_(std::move(options)) {
    generation_time_ = options_.generation_time;
    this->options_json_ = {{"sd_model_checkpoint", kDefaultCheckpoint},
                           {"sd_vae", "Automatic"},
                           {"CLIP_stop_at_last_layers", 1},
                           {"samples_format", "png"}};
  }

  // Routes are registered before the port is bound and the thread starts, so the first request
  // finds them in place. On a bind failure no thread exists, and the object can be dropped without
  // Stop().
  absl::Status Listen() {
    server_.set_tcp_nodelay(true);
    // Handlers block while they wait, and each holds a worker. A hanging generation therefore
    // needs further workers beside it for the progress and interrupt calls.
    server_.new_task_queue = [] { return new httplib::ThreadPool(16); };
    Routes();
    if (options_.port == 0) {
      port_ = server_.bind_to_any_port(options_.host);
      if (port_ < 0) return absl::UnavailableError("cannot bind " + options_.host);
    } else {
      if (!server_.bind_to_port(options_.host.c_str(), options_.port)) {
        return absl::UnavailableError(
            "cannot bind " + options_.host + ":" + std::to_string(options_.port));
      }
      port_ = options_.port;
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() does nothing until the server runs; wait, so an early Stop() cannot be lost.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return absl::OkStatus();
  }

  // The flag is set before the notify so that waiting handlers see it and return, and mu_ is
  // released before the join because those handlers need it to finish. Must not be called from a
  // handler: the join would wait for the worker that is making the call. A later call returns at
  // once.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    cv_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Returns at once when either flag is already set. It leaves the server running; the caller
  // still has to stop it or destroy the object.
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopping_ || stop_requested_; });
  }

  // Set in Listen() before the server thread starts and only read after that, so no lock is
  // needed.
  int port_ = 0;
  Options options_;
  // Guards the faults, counters, options JSON, generation time, flags and job fields once the
  // server runs.
  mutable std::mutex mu_;
  // Shared by waiters with different conditions: Wait(), a generation, the delays and trickled
  // answers. Wake-ups must use notify_all, and each wait rechecks its own predicate.
  std::condition_variable cv_;
  std::chrono::milliseconds generation_time_;
  Faults faults_;
  Counters counters_;
  json options_json_;
  bool stopping_ = false;
  // Ends Wait() and nothing else; the server goes on answering until Stop() sets stopping_.
  bool stop_requested_ = false;
  // The running generation; one at a time, like the real web UI's queue lock.
  std::mutex generate_mu_;
  bool job_running_ = false;
  // Cleared when the next generation starts, so /sdapi/v1/progress keeps reporting an interrupted
  // job until then.
  bool interrupted_ = false;
  Clock::time_point job_start_;
  std::chrono::milliseconds job_time_{0};
  unsigned job_counter_ = 0;
  std::mt19937_64 seeds_{std::random_device{}()};  // under mu_

 private:
  // The caller must hold mu_. A request without the header adds an empty string.
  void Note(const httplib::Request& req) {
    counters_.content_types.push_back(req.get_header_value("Content-Type"));
  }

  void Routes() {
    server_.Post("/sdapi/v1/txt2img", [this](const httplib::Request& req, httplib::Response& res) {
      Generate(req, res, /*img2img=*/false);
    });
    server_.Post("/sdapi/v1/img2img", [this](const httplib::Request& req, httplib::Response& res) {
      Generate(req, res, /*img2img=*/true);
    });
    // Takes mu_ separately to copy the faults, to wait out the delay, and to read the job as it
    // stands after that delay. Stopping cuts the delay short.
    auto progress = [this](const httplib::Request& req, httplib::Response& res) {
      int delay_ms;
      int status;
      {
        std::lock_guard lock(mu_);
        Note(req);
        ++counters_.progress;
        delay_ms = faults_.health_delay_ms;
        status = faults_.health_status;
      }
      if (delay_ms > 0) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::milliseconds(delay_ms), [&] { return stopping_; });
      }
      if (status != 200) {
        ReplyJson(res, status, {{"detail", "unhealthy"}});
        return;
      }
      std::lock_guard lock(mu_);
      double p = 0, eta = 0;
      // With a job time of 1500 ms, 750 ms in gives progress 0.5, eta 0.75 and step 10. A hanging
      // job runs past its time and stays at 0.99, eta 0 and step 19. A zero job time gives 0
      // instead of a division by zero.
      if (job_running_) {
        const double elapsed =
            std::chrono::duration<double>(Clock::now() - job_start_).count();
        const double total = std::chrono::duration<double>(job_time_).count();
        p = total > 0 ? std::min(0.99, elapsed / total) : 0;
        eta = std::max(0.0, total - elapsed);
      }
      ReplyJson(res, 200,
                {{"progress", p},
                 {"eta_relative", eta},
                 {"state",
                  {{"skipped", false},
                   {"interrupted", interrupted_},
                   {"job", job_running_ ? "txt2img" : ""},
                   {"job_count", job_running_ ? 1 : 0},
                   {"sampling_step", static_cast<int>(p * 20)},
                   {"sampling_steps", 20}}},
                 {"current_image", nullptr},
                 {"textinfo", nullptr}});
    };
    server_.Get("/sdapi/v1/progress", progress);
    server_.Post("/sdapi/v1/interrupt", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      Note(req);
      ++counters_.interrupts;
      // A refused interrupt is counted but leaves the generation running.
      if (faults_.interrupt_status != 200) {
        ReplyJson(res, faults_.interrupt_status, {{"detail", "interrupt refused"}});
        return;
      }
      // Without a running job the call still answers 200 and leaves the flag alone. A generation
      // queued on generate_mu_ is not affected: it clears the flag when its turn comes.
      if (job_running_) interrupted_ = true;
      cv_.notify_all();
      ReplyJson(res, 200, json::object());
    });
    server_.Get("/sdapi/v1/options", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      Note(req);
      ++counters_.options_gets;
      // Works on a copy, so the read-back faults do not reach the stored options. The suffix goes
      // on first and the override second, so an override of sd_model_checkpoint wins.
      json out = options_json_;
      if (!faults_.checkpoint_suffix.empty() && out["sd_model_checkpoint"].is_string()) {
        out["sd_model_checkpoint"] =
            out["sd_model_checkpoint"].get<std::string>() + faults_.checkpoint_suffix;
      }
      if (!faults_.options_readback_json.empty()) {
        json override = json::parse(faults_.options_readback_json, nullptr, false);
        if (override.is_object()) {
          for (auto& [key, value] : override.items()) {
            if (value.is_null()) {
              out.erase(key);
            } else {
              out[key] = value;
            }
          }
        }
      }
      ReplyJson(res, 200, out);
    });
    server_.Post("/sdapi/v1/options", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      Note(req);
      ++counters_.options_posts;
      counters_.options_post_bodies.push_back(req.body);
      if (faults_.options_post_status != 200) {
        ReplyJson(res, faults_.options_post_status, {{"detail", "options refused"}});
        return;
      }
      json body = json::parse(req.body, nullptr, /*allow_exceptions=*/false);
      if (!body.is_object()) {
        ReplyJson(res, 422, {{"detail", "body is not an object"}});
        return;
      }
      for (auto& [key, value] : body.items()) {
        // The call still answers 200 and the other keys are stored, so a client finds out about
        // the kept checkpoint by reading the options back.
        if (key == "sd_model_checkpoint" && faults_.ignore_checkpoint_switch) continue;
        // Replaces the whole value under the key, nested objects included; a null is stored as
        // null and does not remove the key.
        options_json_[key] = value;
      }
      ReplyJson(res, 200, nullptr);
    });
    auto refresh = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      Note(req);
      ++counters_.refreshes;
      ReplyJson(res, faults_.refresh_status, nullptr);
    };
    server_.Post("/sdapi/v1/refresh-checkpoints", refresh);
    server_.Post("/sdapi/v1/refresh-vae", refresh);
    server_.Post("/sdapi/v1/refresh-loras", refresh);
    server_.Post("/controlnet/detect", [this](const httplib::Request& req, httplib::Response& res) {
      int status;
      {
        std::lock_guard lock(mu_);
        Note(req);
        ++counters_.detects;
        counters_.last_detect_body = req.body;
        status = faults_.detect_status;
      }
      if (status != 200) {
        ReplyJson(res, status, {{"detail", "detect failed"}});
        return;
      }
      json body = json::parse(req.body, nullptr, false);
      json images = json::array();
      // Without an image array the answer holds one picture; with an array it holds as many as
      // there are entries, none for an empty one. Three inputs use seeds 7, 8 and 9, at max_side
      // by max_side whatever the input size.
      size_t inputs = 1;
      if (body.is_object() && body.contains("controlnet_input_images") &&
          body["controlnet_input_images"].is_array()) {
        inputs = body["controlnet_input_images"].size();
      }
      for (size_t i = 0; i < inputs; ++i) {
        images.push_back(kavrel::Base64Encode(MakePng(options_.max_side, options_.max_side, 7 + i)));
      }
      ReplyJson(res, 200, {{"images", images}, {"info", "Success"}});
    });
    // A fixed answer that touches no shared state, so it takes no lock and is not counted; the GET
    // lists further down work the same way.
    server_.Get("/controlnet/model_list", [](const httplib::Request&, httplib::Response& res) {
      ReplyJson(res, 200,
                {{"model_list",
                  {"control_v11p_sd15_canny [d14c016b]", "control_v11p_sd15_openpose [cab727d4]",
                   "control_v11p_sd15_softedge [a8575a2a]", "control_v11f1p_sd15_depth [cfd03158]",
                   "t2iadapter_canny-fp16 [f2e7f7cd]", "ip-adapter_sd15 [6a3f6166]"}}});
    });
    server_.Post("/sdapi/v1/interrogate", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      Note(req);
      ++counters_.interrogates;
      counters_.last_interrogate_body = req.body;
      if (faults_.interrogate_status != 200) {
        ReplyJson(res, faults_.interrogate_status, {{"detail", "interrogate failed"}});
        return;
      }
      ReplyJson(res, 200, {{"caption", "a product photo of a bottle on a white table"}});
    });
    server_.Get("/sdapi/v1/upscalers", [](const httplib::Request&, httplib::Response& res) {
      json list = json::array();
      for (const char* name : {"None", "Lanczos", "Nearest", "R-ESRGAN 4x+", "ESRGAN_4x"}) {
        list.push_back({{"name", name},
                        {"model_name", nullptr},
                        {"model_path", nullptr},
                        {"model_url", nullptr},
                        {"scale", 4}});
      }
      ReplyJson(res, 200, list);
    });
    server_.Get("/sdapi/v1/latent-upscale-modes", [](const httplib::Request&, httplib::Response& res) {
      json list = json::array();
      for (const char* name : {"Latent", "Latent (antialiased)", "Latent (bicubic)",
                               "Latent (nearest)"}) {
        list.push_back({{"name", name}});
      }
      ReplyJson(res, 200, list);
    });
    server_.Get("/sdapi/v1/sd-models", [](const httplib::Request&, httplib::Response& res) {
      json list = json::array();
      const std::pair<const char*, const char*> models[] = {
          {"realisticVisionV51_v51VAE.safetensors", "15012c538f"},
          {"majicmixRealistic_v7.safetensors", "7c819b6d13"},
          {"dreamshaper_8.safetensors", "879db523c3"}};
      for (const auto& [file, hash] : models) {
        std::string name = file;
        // Cuts at the last dot: "dreamshaper_8.safetensors" gives the model name "dreamshaper_8",
        // while its title is "dreamshaper_8.safetensors [879db523c3]".
        name = name.substr(0, name.rfind('.'));
        list.push_back({{"title", std::string(file) + " [" + hash + "]"},
                        {"model_name", name},
                        {"hash", hash},
                        {"sha256", std::string(hash) + "0000"},
                        {"filename", std::string("/models/Stable-diffusion/") + file},
                        {"config", nullptr}});
      }
      ReplyJson(res, 200, list);
    });
    server_.Get("/sdapi/v1/sd-vae", [](const httplib::Request&, httplib::Response& res) {
      ReplyJson(res, 200,
                json::array({{{"model_name", "vae-ft-mse-840000-ema-pruned.safetensors"},
                              {"filename", "/models/VAE/vae-ft-mse-840000-ema-pruned.safetensors"}},
                             {{"model_name", "kl-f8-anime2.ckpt"},
                              {"filename", "/models/VAE/kl-f8-anime2.ckpt"}}}));
    });
    server_.Get("/sdapi/v1/loras", [](const httplib::Request&, httplib::Response& res) {
      ReplyJson(res, 200,
                json::array({{{"name", "add_detail"},
                              {"alias", "add_detail"},
                              {"path", "/models/Lora/add_detail.safetensors"},
                              {"metadata", json::object()}},
                             {{"name", "product_light"},
                              {"alias", "product_light"},
                              {"path", "/models/Lora/product_light.safetensors"},
                              {"metadata", json::object()}}}));
    });
    server_.Post("/_stop", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      Note(req);
      ++counters_.stops;
      counters_.last_stop_at = Clock::now();
      if (faults_.stop_delay_ms > 0) {
        // The wait releases mu_, so other handlers run meanwhile. stop_status is read after it, so
        // a change made during the delay counts.
        cv_.wait_for(lock, std::chrono::milliseconds(faults_.stop_delay_ms), [&] { return stopping_; });
      }
      ReplyJson(res, faults_.stop_status, nullptr);
      if (faults_.stop_status == 200 && options_.exit_on_stop) {
        // Raises a flag for Wait() instead of calling Stop(), which would join the server thread
        // while that waits for this very handler.
        stop_requested_ = true;
        cv_.notify_all();
      }
    });
    server_.Post("/_standin/faults", [this](const httplib::Request& req, httplib::Response& res) {
      json body = json::parse(req.body, nullptr, false);
      if (!body.is_object()) {
        ReplyJson(res, 400, {{"detail", "want a JSON object"}});
        return;
      }
      std::lock_guard lock(mu_);
      Faults& f = faults_;
      // Sets a field when its key is present and converts to the field's own type; absent keys
      // keep the old value and unknown keys are ignored. A value of the wrong kind, such as text
      // for a number, throws and ends in a 400.
      auto get = [&](const char* key, auto& field) {
        if (body.contains(key)) field = body[key].get<std::decay_t<decltype(field)>>();
      };
      try {
        get("generate_status", f.generate_status);
        get("generate_without_images", f.generate_without_images);
        get("generate_hang", f.generate_hang);
        get("health_status", f.health_status);
        get("health_delay_ms", f.health_delay_ms);
        get("checkpoint_suffix", f.checkpoint_suffix);
        get("options_post_status", f.options_post_status);
        get("ignore_checkpoint_switch", f.ignore_checkpoint_switch);
        get("options_readback_json", f.options_readback_json);
        get("interrupt_status", f.interrupt_status);
        get("detect_status", f.detect_status);
        get("interrogate_status", f.interrogate_status);
        get("stop_status", f.stop_status);
        get("stop_delay_ms", f.stop_delay_ms);
        get("refresh_status", f.refresh_status);
        get("generate_trickle_ms", f.generate_trickle_ms);
        get("generate_answer", f.generate_answer);
        if (body.contains("generation_time_ms")) {
          generation_time_ = std::chrono::milliseconds(body["generation_time_ms"].get<int>());
        }
      } catch (const json::exception& e) {
        ReplyJson(res, 400, {{"detail", e.what()}});
        return;
      }
      // Waiters wake, recheck their conditions and go back to waiting, as none of them tests a
      // fault.
      cv_.notify_all();
      ReplyJson(res, 200, StateLocked());
    });
    server_.Get("/_standin/state", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ReplyJson(res, 200, StateLocked());
    });
  }

  // The caller must hold mu_, which is not recursive, so this must not lock it. A new fault has to
  // be added by hand both here and in the faults route.
  json StateLocked() const {
    const Faults& f = faults_;
    const Counters& c = counters_;
    return {{"faults",
             {{"generate_status", f.generate_status},
              {"generate_without_images", f.generate_without_images},
              {"generate_hang", f.generate_hang},
              {"health_status", f.health_status},
              {"health_delay_ms", f.health_delay_ms},
              {"checkpoint_suffix", f.checkpoint_suffix},
              {"options_post_status", f.options_post_status},
              {"ignore_checkpoint_switch", f.ignore_checkpoint_switch},
              {"options_readback_json", f.options_readback_json},
              {"interrupt_status", f.interrupt_status},
              {"detect_status", f.detect_status},
              {"interrogate_status", f.interrogate_status},
              {"stop_status", f.stop_status},
              {"stop_delay_ms", f.stop_delay_ms},
              {"refresh_status", f.refresh_status},
              {"generate_trickle_ms", f.generate_trickle_ms},
              {"generate_answer_bytes", f.generate_answer.size()},
              {"generation_time_ms", generation_time_.count()}}},
            {"counters",
             {{"txt2img", c.txt2img},
              {"img2img", c.img2img},
              {"interrupts", c.interrupts},
              {"progress", c.progress},
              {"options_posts", c.options_posts},
              {"options_gets", c.options_gets},
              {"refreshes", c.refreshes},
              {"stops", c.stops},
              {"detects", c.detects},
              {"interrogates", c.interrogates},
              {"trickled_answers_done", c.trickled_answers_done}}},
            {"options", options_json_}};
  }

  // Serves both generation routes. After the wait, the first case that applies decides the reply:
  // stopping, a failure status, a scripted body, then pictures.
  void Generate(const httplib::Request& req, httplib::Response& res, bool img2img) {
    Faults faults;
    std::chrono::milliseconds time;
    {
      std::lock_guard lock(mu_);
      Note(req);
      ++(img2img ? counters_.img2img : counters_.txt2img);
      counters_.last_generate_body = req.body;
      // The copy holds for the whole request, so clearing generate_hang later does not release a
      // request that already hangs; an interrupt or a stop does.
      faults = faults_;
      time = generation_time_;
    }
    json payload = json::parse(req.body, nullptr, false);
    if (!payload.is_object()) {
      ReplyJson(res, 422, {{"detail", "payload is not a JSON object"}});
      return;
    }
    // A missing or non-numeric field takes the fallback; a fraction is cut, so 512.7 reads as 512.
    auto int_field = [&](const char* key, long fallback) -> long {
      auto it = payload.find(key);
      return it != payload.end() && it->is_number() ? it->get<long>() : fallback;
    };
    // Sides are clamped one by one, so with max_side 768 a 1024 x 512 request gives 768 x 512 and
    // the proportions change.
    const int width = std::clamp<long>(int_field("width", 512), 1, options_.max_side);
    const int height = std::clamp<long>(int_field("height", 512), 1, options_.max_side);
    // batch_size 4 with n_iter 3 asks for 12 and gets 8; a product of 0 gives 1.
    const long count = std::clamp<long>(int_field("batch_size", 1) * int_field("n_iter", 1), 1, 8);
    long seed = int_field("seed", -1);

    // Held until the function returns, so a queued request starts after this one has built its
    // answer. Interrupt and progress do not take this lock and stay reachable. mu_ is taken inside
    // it; locking the two in the reverse order could deadlock.
    std::lock_guard generating(generate_mu_);
    unsigned job;
    {
      std::unique_lock lock(mu_);
      // A request that was still queued when the server began to stop must not start a new wait.
      if (stopping_) {
        ReplyJson(res, 503, {{"detail", "stopping"}});
        return;
      }
      job = ++job_counter_;
      // As the real web UI does: -1 asks for a random seed, so two web UIs never paint alike.
      if (seed < 0) seed = static_cast<long>(seeds_() % 4294967296u);
      job_running_ = true;
      interrupted_ = false;
      job_start_ = Clock::now();
      job_time_ = time;
      const auto deadline = job_start_ + time;
      auto finished = [&] { return stopping_ || interrupted_; };
      if (faults.generate_hang) {
        cv_.wait(lock, finished);
      } else {
        cv_.wait_until(lock, deadline, finished);
      }
      // An interrupted job takes the same path as a finished one and can still return its
      // pictures; stopping gives 503.
      job_running_ = false;
      if (stopping_) {
        ReplyJson(res, 503, {{"detail", "stopping"}});
        return;
      }
    }
    // Checked after the wait, so a scripted failure takes as long as a success.
    if (faults.generate_status != 200) {
      ReplyJson(res, faults.generate_status,
                {{"error", "RuntimeError"}, {"detail", "generation failed"}, {"body", ""},
                 {"errors", "scripted failure"}});
      return;
    }
    if (!faults.generate_answer.empty()) {
      SendAnswer(res, faults.generate_answer, faults.generate_trickle_ms);
      return;
    }
    json images = json::array();
    if (!faults.generate_without_images) {
      PictureRequest picture{.width = width, .height = height, .seed = seed};
      if (auto prompt = payload.find("prompt"); prompt != payload.end() && prompt->is_string()) {
        picture.prompt = prompt->get<std::string>();
      }
      // Uses the first entry and ignores the rest; txt2img ignores the field.
      if (auto init = payload.find("init_images");
          img2img && init != payload.end() && init->is_array() && !init->empty() &&
          (*init)[0].is_string()) {
        picture.init_image = (*init)[0].get<std::string>();
      }
      for (long i = 0; i < count; ++i) {
        picture.index = static_cast<int>(i);
        images.push_back(kavrel::Base64Encode(MakePicture(picture)));
      }
    }
    auto prompt = payload.find("prompt");
    json info = {{"prompt", prompt != payload.end() && prompt->is_string() ? *prompt : json("")},
                 {"seed", seed},
                 {"width", width},
                 {"height", height},
                 {"job", job},
                 {"img2img", img2img}};
    // info travels as JSON text inside the JSON answer, so a client has to parse it a second time.
    json answer = {{"images", images}, {"parameters", json::object()}, {"info", info.dump()}};
    SendAnswer(res, answer.dump(), faults.generate_trickle_ms);
  }

  // A 200 answer; with `trickle_ms` the headers go out at once and the body follows in pieces.
  void SendAnswer(httplib::Response& res, std::string body, int trickle_ms) {
    if (trickle_ms <= 0) {
      res.status = 200;
      res.set_content(std::move(body), "application/json");
      return;
    }
    constexpr size_t kPieces = 4;
    // The provider runs after Generate() has returned, so the body needs shared ownership to
    // outlive it. By then generate_mu_ is free and the next generation can start.
    auto shared = std::make_shared<const std::string>(std::move(body));
    const auto pause = std::chrono::milliseconds(trickle_ms) / kPieces;
    // Rounds up: 10 bytes give pieces of 3, 3, 3 and 1. A short body may need fewer than four, as
    // 5 bytes go out as 2, 2 and 1, and then the pauses add up to less than trickle_ms.
    const size_t piece = std::max<size_t>(1, (shared->size() + kPieces - 1) / kPieces);
    res.status = 200;
    // httplib writes the status line and headers before it first asks the provider for the body.
    res.set_content_provider(
        shared->size(), "application/json",
        [this, shared, pause, piece](size_t offset, size_t left, httplib::DataSink& sink) {
          {
            std::unique_lock lock(mu_);
            // Returning false makes httplib give up the response, so a stop does not wait for the
            // remaining pieces; the client sees a body cut short.
            if (cv_.wait_for(lock, pause, [&] { return stopping_; })) return false;
            if (left <= piece) ++counters_.trickled_answers_done;
          }
          return sink.write(shared->data() + offset, std::min(piece, left));
        });
  }

  httplib::Server server_;
  std::thread thread_;
};

absl::StatusOr<std::unique_ptr<WebuiStandin>> WebuiStandin::Start(Options options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  if (absl::Status s = impl->Listen(); !s.ok()) return s;
  return std::unique_ptr<WebuiStandin>(new WebuiStandin(std::move(impl)));
}

WebuiStandin::WebuiStandin(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebuiStandin::~WebuiStandin() { impl_->Stop(); }

int WebuiStandin::Port() const { return impl_->port_; }
std::string WebuiStandin::BaseUrl() const {
  return "http://" + impl_->options_.host + ":" + std::to_string(impl_->port_);
}

// Applies to requests that arrive later; one that has begun keeps the time it copied.
void WebuiStandin::SetGenerationTime(std::chrono::milliseconds t) {
  std::lock_guard lock(impl_->mu_);
  impl_->generation_time_ = t;
}
void WebuiStandin::SetFaults(const Faults& faults) {
  std::lock_guard lock(impl_->mu_);
  impl_->faults_ = faults;
  impl_->cv_.notify_all();
}
// The callback runs with mu_ held and must not call this object's locking methods, or it
// deadlocks.
void WebuiStandin::UpdateFaults(const std::function<void(Faults&)>& change) {
  std::lock_guard lock(impl_->mu_);
  change(impl_->faults_);
  impl_->cv_.notify_all();
}
Faults WebuiStandin::GetFaults() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->faults_;
}
Counters WebuiStandin::GetCounters() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->counters_;
}
// Reads the stored options, past the read-back faults. A string keeps its quotes: samples_format
// starts out as "png" with the quotes as part of the text.
std::string WebuiStandin::OptionJson(const std::string& key) const {
  std::lock_guard lock(impl_->mu_);
  auto it = impl_->options_json_.find(key);
  return it == impl_->options_json_.end() ? "null" : it->dump();
}
void WebuiStandin::Wait() { impl_->Wait(); }
void WebuiStandin::Stop() { impl_->Stop(); }

}  // namespace standins::webui

/*
 * Answers five GET routes with canned JSON, each in a mode of its own that can turn the answer
 * into an HTML error page, wrongly typed fields or a long wait. The GET routes all go through
 * Serve, which counts the request, applies the route's mode and builds the body from the
 * configured lists. The public class forwards to Impl, where one mutex guards the lists, modes,
 * counters and stop flag. Stop sets the flag and wakes waiting requests before it joins the server
 * thread.
 */
#include "standins/gpu/gpu_standin.h"

#include <httplib.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "absl/status/status.h"
#include "nlohmann/json.hpp"

namespace standins::gpu {
namespace {

// Splits at either slash, whatever the host platform, since the configured paths may be
// Windows-style: "C:\models\a.ckpt" gives "a.ckpt".
std::string BaseNameAnyStyle(const std::string& path) {
  auto pos = path.find_last_of("/\\");
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Cuts at the last dot only, so "v1.5.ckpt" becomes "v1.5"; a name without a dot is returned
// whole.
std::string Stem(const std::string& name) {
  auto dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// Stands in for a proxy's error page, to be met by a client that expects JSON.
const char* kHtml =
    "<html><head><title>502 Bad Gateway</title></head>"
    "<body><center><h1>502 Bad Gateway</h1></center></body></html>";

}  // namespace

// The state is public so that the outer class can lock mu_ and reach the lists, counters and port
// directly.
class GpuStandin::Impl {
 public:
  explicit Impl(Options options) : options_(std::move(options)) {}

  absl::Status Start() {
    server_.set_tcp_nodelay(true);
    // A hanging request keeps its worker until the wait ends. Once eight are busy, further
    // requests queue, those to the mode route included.
    server_.new_task_queue = [] { return new httplib::ThreadPool(8); };
    server_.Get("/api/sd-models", [this](const auto&, auto& res) { Serve(Route::kModels, res); });
    server_.Get("/api/sd-vae", [this](const auto&, auto& res) { Serve(Route::kVaes, res); });
    server_.Get("/api/sd-loras", [this](const auto&, auto& res) { Serve(Route::kLoras, res); });
    server_.Get("/api/prompt", [this](const httplib::Request& req, httplib::Response& res) {
      Serve(Route::kPrompt, res, req.get_param_value("text"));
    });
    server_.Get("/api/gpuInfo", [this](const auto&, auto& res) { Serve(Route::kGpuInfo, res); });
    server_.Post("/_standin/mode", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = nlohmann::json::parse(req.body, nullptr, false);
      static const std::map<std::string, Route> kRoutes = {
          {"models", Route::kModels}, {"vaes", Route::kVaes}, {"loras", Route::kLoras},
          {"prompt", Route::kPrompt}, {"gpuInfo", Route::kGpuInfo}};
      static const std::map<std::string, Mode> kModes = {{"normal", Mode::kNormal},
                                                         {"html", Mode::kHtml},
                                                         {"wrong_types", Mode::kWrongTypes},
                                                         {"hang", Mode::kHang}};
      // The object check must come first, because indexing another JSON type by key throws. A
      // missing key is inserted as null, fails is_string and so gives the 400.
      if (!body.is_object() || !body["route"].is_string() || !body["mode"].is_string() ||
          !kRoutes.count(body["route"]) || !kModes.count(body["mode"])) {
        res.status = 400;
        res.set_content(R"({"error":"want {\"route\":models|vaes|loras|prompt|gpuInfo,\"mode\":normal|html|wrong_types|hang}"})",
                        "application/json");
        return;
      }
      SetMode(kRoutes.at(body["route"]), kModes.at(body["mode"]));
      res.set_content("{}", "application/json");
    });
    // Port 0 takes whichever port is free, and port_ then holds the one chosen. Either way a
    // failed bind returns before the thread exists.
    if (options_.port == 0) {
      port_ = server_.bind_to_any_port(options_.host);
      if (port_ <= 0) return absl::UnavailableError("gpu stand-in: cannot bind " + options_.host);
    } else {
      if (!server_.bind_to_port(options_.host.c_str(), options_.port)) {
        return absl::UnavailableError("gpu stand-in: cannot bind " + options_.host + ":" +
                                      std::to_string(options_.port));
      }
      port_ = options_.port;
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    return absl::OkStatus();
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    // Wakes both Wait() and the requests in hang mode. Without it, the join below could last as
    // long as the remaining hang time.
    cv_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return stopped_; });
  }

  // Takes effect for requests that reach Serve afterwards and lasts until it is changed again. It
  // does not notify cv_, so a request already hanging waits on.
  void SetMode(Route r, Mode m) {
    std::lock_guard<std::mutex> lock(mu_);
    modes_[r] = m;
  }

  Options options_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::map<Route, Mode> modes_;
  Counters counters_;
  httplib::Server server_;
  std::thread thread_;

 private:
  // Holds the lock while it builds the answer, because the setters may replace the lists at any
  // time.
  void Serve(Route route, httplib::Response& res, const std::string& text = "") {
    std::unique_lock<std::mutex> lock(mu_);
    // Counted before the mode is applied, so requests that hang or get the HTML page are included.
    switch (route) {
      case Route::kModels: ++counters_.models; break;
      case Route::kVaes: ++counters_.vaes; break;
      case Route::kLoras: ++counters_.loras; break;
      case Route::kPrompt: ++counters_.prompts; break;
      case Route::kGpuInfo: ++counters_.gpu_infos; break;
    }
    // A route with no entry is in normal mode; checking count first avoids inserting one.
    Mode mode = modes_.count(route) ? modes_[route] : Mode::kNormal;
    if (mode == Mode::kHang) {
      // The wait releases the lock, so other routes and the setters carry on meanwhile. After the
      // hang time, or on Stop, the request gets the normal answer, built from the lists as they
      // are by then.
      cv_.wait_for(lock, options_.hang_time, [this] { return stopped_; });
      mode = Mode::kNormal;
    }
    if (mode == Mode::kHtml) {
      res.status = 502;
      res.set_content(kHtml, "text/html");
      return;
    }
    nlohmann::json out = nlohmann::json::array();
    // The answer remains valid JSON with a success status; only one field per item, or one in the
    // whole object, changes type.
    const bool wrong = mode == Mode::kWrongTypes;
    switch (route) {
      case Route::kModels:
        for (const auto& f : options_.models) {
          // A path ending in "\dreamshaper_8.safetensors" gives the title
          // "dreamshaper_8.safetensors [0123456789]" and the model_name "dreamshaper_8", while
          // filename keeps the full path. The hashes are the same for all models.
          std::string name = BaseNameAnyStyle(f);
          out.push_back({{"title", name + " [0123456789]"},
                         {"model_name", Stem(name)},
                         {"hash", "0123456789"},
                         {"sha256", "0123456789abcdef"},
                         {"filename", wrong ? nlohmann::json(12345) : nlohmann::json(f)},
                         {"config", nullptr}});
        }
        // An empty list would otherwise answer "[]", which has no field of the wrong type; the VAE
        // and LoRA cases do the same.
        if (wrong && out.empty()) out.push_back({{"filename", 12345}});
        break;
      case Route::kVaes:
        for (const auto& v : options_.vaes) {
          out.push_back({{"model_name", wrong ? nlohmann::json(7) : nlohmann::json(v)},
                         {"filename", "/models/VAE/" + v}});
        }
        if (wrong && out.empty()) out.push_back({{"model_name", 7}});
        break;
      case Route::kLoras:
        for (const auto& l : options_.loras) {
          std::string name = Stem(BaseNameAnyStyle(l.path));
          out.push_back({{"name", name},
                         {"alias", name},
                         {"path", wrong ? nlohmann::json(true) : nlohmann::json(l.path)},
                         {"image", l.image}});
        }
        if (wrong && out.empty()) out.push_back({{"path", true}});
        break;
      case Route::kPrompt:
        // For the text "red shoe" the normal answer holds "red shoe on a white background" and
        // "red shoe in a studio"; the wrong one holds two numbers in place of the strings.
        out = wrong ? nlohmann::json{{"data", {1, 2}}}
                    : nlohmann::json{{"data", {text + " on a white background", text + " in a studio"}}};
        break;
      case Route::kGpuInfo:
        out = {{"GpuMake", "NVIDIA RTX stand-in"},
               {"GpuUtilization", wrong ? nlohmann::json(12) : nlohmann::json("12%")},
               {"vramUsage", "1.5/24 GB"}};
        break;
    }
    res.set_content(out.dump(), "application/json");
  }
};

GpuStandin::Options GpuStandin::DefaultOptions() {
  // The models the web UI stand-in of the local run has installed, listed Windows-style as a
  // GPU service next to a Windows web UI host does.
  Options o;
  o.models = {"C:\\stable-diffusion-webui\\models\\Stable-diffusion\\realisticVisionV51_v51VAE.safetensors",
              "C:\\stable-diffusion-webui\\models\\Stable-diffusion\\majicmixRealistic_v7.safetensors",
              "C:\\stable-diffusion-webui\\models\\Stable-diffusion\\dreamshaper_8.safetensors"};
  // Bare file names, unlike the models and LoRAs, because Serve puts "/models/VAE/" in front of
  // them.
  o.vaes = {"vae-ft-mse-840000-ema-pruned.safetensors", "kl-f8-anime2.ckpt"};
  o.loras = {{"C:/stable-diffusion-webui/models/Lora/add_detail.safetensors", ""},
             {"C:/stable-diffusion-webui/models/Lora/product_light.safetensors", ""}};
  return o;
}

absl::StatusOr<std::unique_ptr<GpuStandin>> GpuStandin::Start(Options options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  // On failure the Impl is destroyed without Stop(), which is fine because its thread was never
  // started.
  if (absl::Status s = impl->Start(); !s.ok()) return s;
  return std::unique_ptr<GpuStandin>(new GpuStandin(std::move(impl)));
}

GpuStandin::GpuStandin(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Stop() returns early when it has already run, so an explicit call before destruction does no
// harm.
GpuStandin::~GpuStandin() { impl_->Stop(); }

int GpuStandin::Port() const { return impl_->port_; }
std::string GpuStandin::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(impl_->port_); }

// Replaces the whole list, as the two setters below do; the next answer built uses it.
void GpuStandin::SetModels(std::vector<std::string> filenames) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->options_.models = std::move(filenames);
}
void GpuStandin::SetVaes(std::vector<std::string> model_names) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->options_.vaes = std::move(model_names);
}
void GpuStandin::SetLoras(std::vector<LoraEntry> loras) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->options_.loras = std::move(loras);
}
void GpuStandin::SetMode(Route route, Mode mode) { impl_->SetMode(route, mode); }
// Returns a copy taken under the lock, so the numbers belong to one moment and do not move
// afterwards.
Counters GpuStandin::GetCounters() const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return impl_->counters_;
}
void GpuStandin::Wait() { impl_->Wait(); }
void GpuStandin::Stop() { impl_->Stop(); }

}  // namespace standins::gpu

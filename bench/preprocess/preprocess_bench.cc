// Preprocess builds at 2048 x 2048: a template build (show image, user mask, scene template) and
// a playground image-to-image build (show image, inpainting mask, one ControlNet unit with its own
// picture), each from the stand-ins a build talks to (file store, MongoDB, web UI). Baseline in the
// same run: one PNG decode plus one PNG encode of the same picture with the same codec.
//
// Printed per scenario: wall milliseconds per build, builds per second and the ratio to the
// baseline; the CPU time of the building thread (the build's own work, without the stand-ins'
// threads it waits for) and its ratio; and the process's peak resident memory during the runs
// (VmHWM after a reset of the peak; the process also holds the stand-ins and their pictures, whose
// resident size is printed first). Both cropping settings are measured
// (`image.cropTo8` on re-encodes every picture). The mask is what a page's canvas sends.
//
//   preprocess_bench [rounds=5]
#include <png.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "appserver/pkg/agent/executor/preprocess/builders.h"
#include "appserver/pkg/agent/executor/testing/world.h"
#include "appserver/pkg/agent/playground/catalogue.h"
#include "appserver/pkg/agent/playground/reload.h"
#include "appserver/pkg/tools/image_tools.h"
#include "appserver/pkg/mongodb/codec/value.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/tools/image_codec.h"
#include "appserver/pkg/tools/image_download.h"
#include "base/base64.h"
#include "bench/report/report.h"
#include "standins/webui/webui_standin.h"

namespace {

using namespace kavrel;
using Clock = std::chrono::steady_clock;
constexpr int kSide = 2048;

// A photograph-like picture: smooth gradients with a little noise, so that PNG compresses it
// about as well as a product photo.
tools::Image Photo(unsigned seed, bool transparent_half) {
  tools::Image img;
  img.width = img.height = kSide;
  img.rgba.resize(static_cast<size_t>(kSide) * kSide * 4);
  uint32_t state = seed * 2654435761u + 1;
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      state = state * 1664525u + 1013904223u;
      const int noise = static_cast<int>((state >> 24) & 7) - 3;
      uint8_t* p = &img.rgba[(static_cast<size_t>(y) * kSide + x) * 4];
      p[0] = static_cast<uint8_t>(std::clamp(x / 8 + noise, 0, 255));
      p[1] = static_cast<uint8_t>(std::clamp(y / 8 + noise, 0, 255));
      p[2] = static_cast<uint8_t>(std::clamp((x + y) / 16 + 40 + noise, 0, 255));
      const int dx = x - kSide / 2, dy = y - kSide / 2;
      p[3] = transparent_half && dx * dx + dy * dy > (kSide / 3) * (kSide / 3) ? 0 : 255;
    }
  }
  return img;
}

// What a page's canvas sends: black paint over the product, transparent elsewhere.
tools::Image PaintedMask() {
  tools::Image img;
  img.width = img.height = kSide;
  img.rgba.assign(static_cast<size_t>(kSide) * kSide * 4, 0);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      const int dx = x - kSide / 2, dy = y - kSide / 2;
      if (dx * dx + dy * dy < (kSide / 3) * (kSide / 3)) img.rgba[(static_cast<size_t>(y) * kSide + x) * 4 + 3] = 255;
    }
  }
  return img;
}

long ProcStatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  std::string unit;
  while (in >> key) {
    if (key == field) {
      in >> value;
      return value;
    }
    std::getline(in, unit);
  }
  return 0;
}

// The refresh and reload print every web UI answer on standard output; keep the table readable.
class Quiet {
 public:
  Quiet() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~Quiet() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double ThreadCpuMs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct Figures {
  double ms = 0;      // wall time per run
  double cpu_ms = 0;  // CPU time of the calling thread per run: the build's own work, without
                      // the stand-ins' threads (file store, web UI, MongoDB) it waits for
  long peak_kb = 0;   // the process's peak resident memory during the runs
};

Figures Measure(int rounds, const std::function<void()>& once) {
  once();  // warm-up: connections, caches
  ResetPeak();
  const auto start = Clock::now();
  const double cpu_start = ThreadCpuMs();
  for (int i = 0; i < rounds; ++i) once();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / rounds;
  return {ms, (ThreadCpuMs() - cpu_start) / rounds, ProcStatusKb("VmHWM:")};
}

void Check(const absl::Status& s, const char* what) {
  if (!s.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, s.ToString().c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  auto webui = standins::webui::WebuiStandin::Start({}).value();

  const std::string show_png = tools::EncodePng(Photo(1, false)).value();
  const std::string cn_png = tools::EncodePng(Photo(2, false)).value();
  const std::string mask_url =
      "data:image/png;base64," + Base64Encode(tools::EncodePng(PaintedMask()).value());

  std::printf("preprocess builds at %dx%d, %d rounds each (PNG of the show image: %.1f MB)\n", kSide,
              kSide, rounds, show_png.size() / 1e6);
  std::printf("resident before any build (stand-ins, pictures): %.1f MB\n", ProcStatusKb("VmRSS:") / 1024.0);
  std::printf("%-8s %-26s %9s %9s %7s %9s %7s %9s\n", "cropTo8", "scenario", "wall ms", "builds/s",
              "ratio", "own cpu", "ratio", "peak MB");
  for (bool crop : {false, true}) {
    executor::testing::World& world = executor::testing::SetUpWorld(
        "preprocess_bench", std::string("image:\n  cropTo8: ") + (crop ? "true" : "false") + "\n",
        [&](configs::ConfigStore& store) { store.SetBuiltin("sd.webui.endpoint", webui->BaseUrl()); });
    playground::Init(configs::Loaded());
    world.files->PutFile("nativefile/upload/show.png", show_png);
    world.files->PutFile("nativefile/upload/cn.png", cn_png);
    Check(mongodb::MainDB().locations
              .InsertOne(mongo::Background(),
                         mongo::Doc::FromJson(R"({"_id": 101, "name": "studio", "agentName": "model",
                             "agentVersion": "v1.0", "type": "default", "isDeleted": 0,
                             "parameters": {"prompt": "a ${gender} model, ${tags}", "steps": 25},
                             "ctlNetArgs": {"args": [{"enabled": true, "module": "canny"}]}})")
                             .value())
              .status(),
          "seed template");

    Figures baseline = Measure(rounds, [&] {
      tools::Image decoded = tools::DecodeImage(show_png).value();
      Check(tools::EncodePng(decoded).status(), "baseline encode");
    });

    model::AgentTask task;
    task.id = mongo::ObjectId::Generate();
    task.agent_name = "model";
    task.agent_version = "v1.0";
    model::AgentTaskExecution execution;
    execution.id = mongo::ObjectId::Generate();
    execution.task_id = task.id.ToHex();
    model::AgentRequestParams& p = execution.request_params.emplace();
    p.param_type = "template";
    p.show_image = "nativefile/upload/show.png";
    p.mask_base64 = mask_url;
    p.mask_type = "rgb";
    p.location_id = 101;
    Figures template_build = Measure(rounds, [&] {
      auto builder = preprocess::NewTemplateParamsBuilder(task, execution);
      Check(builder->Build(Context::Background()).status(), "template build");
    });

    model::AgentTaskExecution playground = execution;
    model::AgentRequestParams& q = *playground.request_params;
    q.param_type = "Image2Image";
    q.location_id.reset();
    q.pos_prompt = "a white sneaker";
    model::PlaygroundParams& pg = q.playground_params.emplace();
    pg.sd_checkpoint = "realisticVisionV51_v51VAE.safetensors";
    pg.sd_sampling_method = "DPM++2MKarras";
    pg.sd_sampling_steps = "30";
    pg.sd_inpaint = 1;
    pg.sd_mask_blur = 4;
    pg.sd_inpainting_mask_invert = "inpaintMasked";
    pg.sd_inpainting_fill = "baseOnOrign";
    pg.sd_inpaint_full_res = "wholePicture";
    pg.sd_inpaint_full_res_padding = 32;
    pg.sd_controller_params = {mongodb::codec::ValueMapFromJson(
                                   nlohmann::json{{"enabled", true}, {"module", "canny"},
                                                  {"imageUrl", "nativefile/upload/cn.png"},
                                                  {"pixel_perfect", true}})
                                   .value()};
    Figures playground_build = Measure(rounds, [&] {
      Quiet quiet;
      auto builder = preprocess::NewPlaygroundImage2ImageParamsBuilder(task, playground);
      Check(builder->Build(Context::Background()).status(), "playground build");
    });

    Figures download = Measure(rounds, [&] {
      Check(tools::DownloadImageAndCrop8ToBase64("nativefile/upload/show.png").status(), "download");
    });
    Figures mask = Measure(rounds, [&] {
      Check(tools::ConvertMaskCroppedTo8(mask_url, tools::MaskConversion::kBlackAndWhite, nullptr).status(),
            "mask");
    });
    Figures reload = Measure(rounds, [&] {
      Quiet quiet;
      playground::RefreshConfig();
      playground::ReloadConfig();
    });

    auto row = [&](const char* name, const Figures& f) {
      std::printf("%-8s %-26s %9.1f %9.2f %7.2f %9.1f %7.2f %9.1f\n", crop ? "on" : "off", name,
                  f.ms, 1000.0 / f.ms, f.ms / baseline.ms, f.cpu_ms, f.cpu_ms / baseline.cpu_ms,
                  f.peak_kb / 1024.0);
    };
    row("baseline decode+encode", baseline);
    row("template build", template_build);
    row("playground img2img build", playground_build);
    row("  step: show image", download);
    row("  step: mask", mask);
    row("  step: refresh+reload", reload);
    const std::string figure = std::string("preprocess.crop_to_8_") + (crop ? "on." : "off.");
    bench::Report(figure + "template_build", template_build.ms, "ms", baseline.ms,
                  bench::RatioAtMost(3));
    bench::Report(figure + "playground_img2img_build", playground_build.ms, "ms", baseline.ms,
                  bench::RatioAtMost(3));
    bench::Report(figure + "template_build_own_cpu", template_build.cpu_ms, "ms", baseline.cpu_ms);
    bench::Report(figure + "playground_img2img_build_own_cpu", playground_build.cpu_ms, "ms",
                  baseline.cpu_ms);
  }
  std::printf("target: each build at most 3x the baseline of its row group\n");
  return 0;
}

// How long the web UI stand-in takes to paint one picture (MakePicture): text-to-image at 512 and
// 768 pixels a side (its largest), and image-to-image with a 512 x 512 input. Baseline in the
// same run: the one-colour PNG of the same size (MakePng), which costs the PNG encode and little
// else. The stand-in must stay quick, so the target is on the value: under 100 ms a picture.
//
//   webui_picture_bench [rounds=20]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/report/report.h"
#include "standins/webui/picture.h"
#include "standins/webui/webui_standin.h"

namespace {

using Clock = std::chrono::steady_clock;

// The median milliseconds of `rounds` calls.
double MedianMs(int rounds, const std::function<void(int)>& call) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    call(i);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const std::string input = standins::webui::MakePng(512, 512, 5);
  struct Scenario {
    const char* name;
    int side;
    bool img2img;
  } scenarios[] = {{"txt2img_512", 512, false}, {"txt2img_768", 768, false},
                   {"img2img_512", 512, true}};
  std::printf("%-14s %10s %12s %8s\n", "picture", "ms", "baseline ms", "ratio");
  size_t sink = 0;
  for (const Scenario& s : scenarios) {
    const double baseline = MedianMs(rounds, [&](int i) {
      sink += standins::webui::MakePng(s.side, s.side, static_cast<unsigned>(i)).size();
    });
    const double ms = MedianMs(rounds, [&](int i) {
      standins::webui::PictureRequest r{.width = s.side,
                                        .height = s.side,
                                        .prompt = "a red leather handbag on a marble table",
                                        .seed = 1000 + i,
                                        .index = i % 4};
      if (s.img2img) r.init_image = input;
      sink += standins::webui::MakePicture(r).size();
    });
    std::printf("%-14s %10.2f %12.2f %8.2f\n", s.name, ms, baseline, ms / baseline);
    kavrel::bench::Report(std::string("webui.picture.") + s.name, ms, "ms", baseline,
                          kavrel::bench::ValueAtMost(100));
  }
  std::printf("(%zu bytes made)\n", sink);
  return 0;
}

// Pictures made to cost far more than their bytes ("decompression bombs"): headers that claim far
// more pixels than the bytes hold, and progressive JPEGs of too many scans or components, are
// refused before the work; text chunks that inflate to gigabytes are skipped unread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "appserver/pkg/configs/settings.h"
#include "appserver/pkg/tools/image_codec.h"
#include "appserver/pkg/tools/image_download.h"
#include "appserver/pkg/tools/image_tools.h"
#include "appserver/pkg/tools/test_images_for_test.h"
#include "appserver/pkg/tools/tools.h"
#include "base/base64.h"

namespace kavrel::tools {
namespace {

std::string Bomb(const std::string& name) {
  std::ifstream in(std::string(KAVREL_IMAGE_SEEDS_DIR) + "/" + name, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  EXPECT_FALSE(bytes.str().empty()) << name;
  return bytes.str();
}

struct BombSeed {
  const char* name;
  const char* refusal;  // what the decoders' message says
};

const std::vector<BombSeed>& BombSeeds() {
  static const std::vector<BombSeed> seeds = {
      {"jpeg_bomb.jpg", "too many pixels"},
      {"png16_bomb.png", "too many pixels"},
      {"webp_bomb.webp", "too many pixels"},
      {"jpeg_scans_bomb.jpg", "jpeg: too many scans"},
      {"jpeg_components_bomb.jpg", "jpeg: too many components"},
  };
  return seeds;
}

void Configure(const std::string& yaml) {
  auto store = configs::ConfigStore::FromYamlText(yaml);
  ASSERT_TRUE(store.ok()) << store.status();
  configs::Settings settings = configs::LoadSettings(**store).value();
  Init(settings.cdn, settings.image);
  configs::SetLoadedForTest(std::move(settings));
}

class ImageLimitsTest : public ::testing::Test {
 protected:
  void TearDown() override { Configure(""); }
};

// The peak resident size, in kilobytes, of a child process that runs `work`; `*ok` is what `work`
// answered. A child's peak is its own, whatever the test process held before.
long PeakKbOfChild(const std::function<bool()>& work, bool* ok) {
  const pid_t child = fork();
  EXPECT_GE(child, 0);
  if (child == 0) _exit(work() ? 0 : 1);
  int status = 0;
  struct rusage usage {};
  EXPECT_EQ(wait4(child, &status, 0, &usage), child);
  *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return usage.ru_maxrss;
}

// A bound far below what any bomb here would take; the sanitizers' own shadow memory stays well
// below it.
constexpr long kPeakBoundKb = 400 * 1024;

// Every decoding path refuses every bomb, and the process that tried never grows past a bound far
// below what one bomb's pixels would take (each claims 1 GB or more, or would cost seconds).
TEST_F(ImageLimitsTest, BombsAreRefusedWithoutTheirMemory) {
  Configure("");
  std::vector<std::string> bombs;
  for (const BombSeed& seed : BombSeeds()) bombs.push_back(Bomb(seed.name));
  bool ok = false;
  const long peak_kb = PeakKbOfChild(
      [&] {
        int refused = 0;
        for (size_t i = 0; i < bombs.size(); ++i) {
          const std::string& bytes = bombs[i];
          absl::StatusOr<Image> whole = DecodeImage(bytes);
          absl::StatusOr<ImageSize> size = DecodeImageSize(bytes);
          absl::StatusOr<std::string> mask =
              MaskConvert("data:image/png;base64," + Base64Encode(bytes));
          const char* refusal = BombSeeds()[i].refusal;
          if (absl::IsInvalidArgument(whole.status()) && absl::IsInvalidArgument(size.status()) &&
              !mask.ok() && whole.status().message().find(refusal) != absl::string_view::npos &&
              size.status().message().find(refusal) != absl::string_view::npos) {
            ++refused;
          }
        }
        return refused == static_cast<int>(bombs.size());
      },
      &ok);
  EXPECT_TRUE(ok) << "a bomb was decoded or refused for another reason";
  EXPECT_LT(peak_kb, kPeakBoundKb) << "peak resident size of the decoding process";
}

// Text chunks ahead of the pixels: 780 KB of PNG whose 100 zTXt chunks inflate to 790 MB. No
// decoder here reads text, so none may inflate or keep it; the picture itself is sound and decodes
// on every path.
TEST_F(ImageLimitsTest, TextChunksAreSkippedUnread) {
  Configure("");
  const std::string bomb = test_images::TextChunkPng(100, 7'900'000);
  ASSERT_LT(bomb.size(), 1u << 20);
  const std::string seed = Bomb("png_text_bomb.png");
  bool ok = false;
  const long peak_kb = PeakKbOfChild(
      [&] {
        for (const std::string* bytes : {&bomb, &seed}) {
          absl::StatusOr<Image> whole = DecodeImage(*bytes);
          absl::StatusOr<ImageSize> size = DecodeImageSize(*bytes);
          absl::StatusOr<std::string> mask =
              MaskConvert("data:image/png;base64," + Base64Encode(*bytes));
          if (!whole.ok() || whole->width != 1 || !size.ok() || size->height != 1 || !mask.ok()) {
            return false;
          }
        }
        return true;
      },
      &ok);
  EXPECT_TRUE(ok) << "the picture did not decode on every path";
  EXPECT_LT(peak_kb, kPeakBoundKb) << "peak resident size of the decoding process";
}

// A progressive JPEG is decoded again for every scan, and holds a buffer per component: a few
// hundred kilobytes can ask for minutes of CPU or hundreds of megabytes. Both decoders refuse more
// scans and components than any real picture has, before the work.
TEST_F(ImageLimitsTest, JpegScansAndComponentsAreBounded) {
  Configure("");
  const std::string grey = test_images::FlatJpeg(256, 256, 1, test_images::kProgressive);
  struct Case {
    const char* name;
    std::string bytes;
    const char* refusal;  // null: decodes
  };
  const Case cases[] = {
      {"libjpeg's greyscale progression", grey, nullptr},
      {"libjpeg's colour progression",
       test_images::FlatJpeg(256, 256, 3, test_images::kProgressive), nullptr},
      // libjpeg's greyscale progression has 6 scans, the fifth a refinement of the DC coefficient
      // (one a block), the last a refinement of the 63 others: in all, it reads each coefficient
      // 191/64 times. Eight times over is 512/64.
      {"32 scans", test_images::WithRepeatedScan(grey, 5, 32), nullptr},
      {"33 scans", test_images::WithRepeatedScan(grey, 5, 33),
       "jpeg: too many scans: more than 32"},
      {"5000 scans", test_images::WithRepeatedScan(grey, 5, 5000), "jpeg: too many scans"},
      {"506/64 reads", test_images::WithRepeatedScan(grey, 0, 11), nullptr},
      {"569/64 reads", test_images::WithRepeatedScan(grey, 0, 12),
       "jpeg: too many scans: they read each coefficient more than 8 times"},
      {"5 components", test_images::FlatJpeg(64, 64, 5, test_images::kProgressive),
       "jpeg: too many components: 5"},
      {"10 components", test_images::FlatJpeg(256, 256, 10, test_images::kProgressive),
       "jpeg: too many components: 10"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<Image> whole = DecodeImage(c.bytes);
    absl::StatusOr<ImageSize> size = DecodeImageSize(c.bytes);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(whole.ok()) << c.name << ": " << whole.status();
      EXPECT_TRUE(size.ok()) << c.name << ": " << size.status();
      continue;
    }
    EXPECT_TRUE(absl::IsInvalidArgument(whole.status())) << c.name << ": " << whole.status();
    EXPECT_THAT(whole.status().message(), ::testing::HasSubstr(c.refusal)) << c.name;
    EXPECT_TRUE(absl::IsInvalidArgument(size.status())) << c.name << ": " << size.status();
    EXPECT_THAT(size.status().message(), ::testing::HasSubstr(c.refusal)) << c.name;
  }
}

TEST_F(ImageLimitsTest, TheLimitIsASettingCountedInPixelsAndBytes) {
  std::vector<unsigned char> rgba8(16 * 16 * 4, 0x80);
  const std::string png8 = test_images::Png(16, 16, PNG_FORMAT_RGBA, rgba8.data());
  std::vector<uint16_t> rgba16(16 * 16 * 4, 0x8000);
  const std::string png16 = test_images::Png(16, 16, PNG_FORMAT_LINEAR_RGB_ALPHA, rgba16.data());
  const std::string jpeg = test_images::GreyJpeg(16, 16);
  // Besides its 256 RGBA pixels (1024 bytes), a progressive decoder holds every coefficient of
  // the picture: 6 blocks of 128 bytes with the colour sampled 2x2, 1792 bytes in all.
  const std::string progressive = test_images::FlatJpeg(16, 16, 3, test_images::kProgressive);
  struct Case {
    const char* max_pixels;  // the setting; "" leaves it unset
    const std::string* bytes;
    bool ok;
  };
  const Case cases[] = {
      {"", &png8, true},        {"", &png16, true},        {"", &jpeg, true},
      {"256", &png8, true},     {"256", &jpeg, true},      {"255", &png8, false},
      {"255", &jpeg, false},    // A 16-bit picture takes twice the bytes of an 8-bit one.
      {"256", &png16, false},   {"512", &png16, true},
      {"448", &progressive, true},  {"447", &progressive, false},
  };
  for (const Case& c : cases) {
    Configure(*c.max_pixels ? std::string("image:\n  maxPixels: ") + c.max_pixels + "\n" : "");
    EXPECT_EQ(DecodeImage(*c.bytes).ok(), c.ok) << c.max_pixels << " " << c.bytes->size();
    EXPECT_EQ(DecodeImageSize(*c.bytes).ok(), c.ok) << c.max_pixels << " " << c.bytes->size();
  }
  Configure("image:\n  maxPixels: 255\n");
  EXPECT_EQ(DecodeImage(jpeg).status().message(),
            "jpeg: too many pixels: 16x16, at most 255 pixels are decoded");
}

// Not a check: writes the small bombs of the decoders' fuzz seeds (the ones named above), which
// the tests here read too. Run by hand after changing a generator:
//   tests/appserver_pkg_tools_test --gtest_also_run_disabled_tests --gtest_filter='*WriteSeeds'
TEST(ImageSeeds, DISABLED_WriteSeeds) {
  const std::pair<const char*, std::string> seeds[] = {
      // Six text chunks keep the seed under the fuzzer's input size.
      {"png_text_bomb.png", test_images::TextChunkPng(6, 7'900'000)},
      {"jpeg_scans_bomb.jpg", test_images::WithRepeatedScan(
                                  test_images::FlatJpeg(1024, 1024, 1, test_images::kProgressive),
                                  0, 4000)},
      {"jpeg_components_bomb.jpg",
       test_images::FlatJpeg(1024, 1024, 10, test_images::kProgressive)},
  };
  for (const auto& [name, bytes] : seeds) {
    std::ofstream out(std::string(KAVREL_IMAGE_SEEDS_DIR) + "/" + name, std::ios::binary);
    out << bytes;
    EXPECT_TRUE(out.good()) << name;
  }
}

}  // namespace
}  // namespace kavrel::tools

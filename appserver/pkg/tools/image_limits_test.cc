// Pictures whose headers claim far more pixels than their bytes hold ("decompression bombs") are
// refused from the header, before any pixel buffer exists.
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

#include "appserver/pkg/configs/config_store.h"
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

const std::vector<std::string>& BombNames() {
  static const std::vector<std::string> names = {"jpeg_bomb.jpg", "png16_bomb.png",
                                                 "webp_bomb.webp"};
  return names;
}

void Configure(const std::string& yaml) {
  auto store = configs::ConfigStore::FromYamlText(yaml);
  ASSERT_TRUE(store.ok()) << store.status();
  configs::SetStoreForTest(*std::move(store));
  Init();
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
// below what one bomb's pixels would take (each claims 1 GB or more).
TEST_F(ImageLimitsTest, BombsAreRefusedWithoutTheirMemory) {
  Configure("");
  std::vector<std::string> bombs;
  for (const std::string& name : BombNames()) bombs.push_back(Bomb(name));
  bool ok = false;
  const long peak_kb = PeakKbOfChild(
      [&] {
        int refused = 0;
        for (const std::string& bytes : bombs) {
          absl::StatusOr<Image> whole = DecodeImage(bytes);
          absl::StatusOr<ImageSize> size = DecodeImageSize(bytes);
          absl::StatusOr<std::string> mask =
              MaskConvert("data:image/png;base64," + Base64Encode(bytes));
          if (absl::IsInvalidArgument(whole.status()) && absl::IsInvalidArgument(size.status()) &&
              !mask.ok() && whole.status().message().find("too many pixels") != std::string::npos) {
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

TEST_F(ImageLimitsTest, TheLimitIsASettingCountedInPixelsAndBytes) {
  std::vector<unsigned char> rgba8(16 * 16 * 4, 0x80);
  const std::string png8 = test_images::Png(16, 16, PNG_FORMAT_RGBA, rgba8.data());
  std::vector<uint16_t> rgba16(16 * 16 * 4, 0x8000);
  const std::string png16 = test_images::Png(16, 16, PNG_FORMAT_LINEAR_RGB_ALPHA, rgba16.data());
  const std::string jpeg = test_images::GreyJpeg(16, 16);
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
  };
  for (const auto& [name, bytes] : seeds) {
    std::ofstream out(std::string(KAVREL_IMAGE_SEEDS_DIR) + "/" + name, std::ios::binary);
    out << bytes;
    EXPECT_TRUE(out.good()) << name;
  }
}

}  // namespace
}  // namespace kavrel::tools

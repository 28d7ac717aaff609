/*
 * Checks the picture generator, the caption builder and the models folder filler through their
 * public functions. Pictures are compared either as raw PNG bytes or after libpng has turned them
 * back into grey levels, so that size and brightness can be measured. The tests share two helpers
 * and no state; the folder test writes to a directory of its own and removes it at the end.
 */
#include "standins/webui/picture.h"

#include <png.h>

#include <unistd.h>

#include <filesystem>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "standins/webui/webui_standin.h"

namespace standins::webui {
namespace {

// Width and height keep -1 unless decoding succeeds, so a size check also catches bytes that are
// no valid PNG.
struct Decoded {
  int width = -1, height = -1;
  std::vector<uint8_t> grey;
};

Decoded DecodeGrey(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Decoded out;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return out;
  // The format must be set before PNG_IMAGE_SIZE, which computes the buffer size from it.
  image.format = PNG_FORMAT_GRAY;
  out.grey.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.grey.data(), 0, nullptr)) return out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  return out;
}

// The mean grey level of columns [from, to) below the caption's rows.
double MeanGrey(const Decoded& d, int from, int to) {
  double sum = 0;
  int n = 0;
  for (int y = d.height / 3; y < d.height; ++y) {
    for (int x = from; x < to; ++x, ++n) sum += d.grey[static_cast<size_t>(y) * d.width + x];
  }
  return n == 0 ? 0 : sum / n;
}

TEST(Picture, HasTheRequestedSize) {
  for (auto [w, h] : std::vector<std::pair<int, int>>{{1, 1}, {40, 24}, {128, 96}, {512, 768}}) {
    Decoded d = DecodeGrey(MakePicture({.width = w, .height = h, .prompt = "a red dress"}));
    EXPECT_EQ(d.width, w);
    EXPECT_EQ(d.height, h);
  }
}

TEST(Picture, DiffersByPromptSeedAndIndexAndRepeatsOtherwise) {
  const PictureRequest base{.width = 96, .height = 64, .prompt = "a red dress", .seed = 7};
  std::vector<PictureRequest> variants(4, base);
  variants[1].prompt = "a blue vase";
  variants[2].seed = 8;
  variants[3].index = 1;
  std::set<std::string> pictures;
  for (const PictureRequest& r : variants) pictures.insert(MakePicture(r));
  // Two equal pictures would collapse into one set entry and bring the count below 4.
  EXPECT_EQ(pictures.size(), variants.size());
  EXPECT_EQ(MakePicture(base), MakePicture(base));
}

TEST(Picture, Img2ImgKeepsTheInputsLightAndDarkHalves) {
  // Input: the left half black, the right half white.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 64;
  image.height = 64;
  image.format = PNG_FORMAT_GRAY;
  std::vector<uint8_t> halves(64 * 64);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) halves[y * 64 + x] = x < 32 ? 0 : 255;
  }
  png_alloc_size_t size = 0;
  // The first call gets a null buffer and just reports the size needed; the second fills a string
  // of that size.
  ASSERT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, halves.data(), 0, nullptr));
  std::string png(size, '\0');
  ASSERT_TRUE(png_image_write_to_memory(&image, png.data(), &size, 0, halves.data(), 0, nullptr));

  for (const std::string& init : {png, "data:image/png;base64," + kavrel::Base64Encode(png)}) {
    Decoded d = DecodeGrey(MakePicture(
        {.width = 128, .height = 128, .prompt = "shoe", .seed = 3, .init_image = init}));
    ASSERT_EQ(d.width, 128);
    // The 64-pixel input is drawn at 128, so its edge falls at column 64; columns 60 to 67 are
    // left out to keep the seam from blurring either mean.
    EXPECT_LT(MeanGrey(d, 0, 60) * 2, MeanGrey(d, 68, 128)) << "the dark half stays darker";
  }
  // Something that is no PNG gives the pattern alone.
  EXPECT_EQ(DecodeGrey(MakePicture({.width = 16, .height = 16, .init_image = "bm90IGEgcG5n"})).width,
            16);
}

// The default limit is 24 characters: "A RED LEATHER HANDBAG ON" fills it exactly, while the one
// long word is cut in its middle. A Chinese character becomes a single "?", not one per UTF-8
// byte.
TEST(Picture, CaptionTakesThePromptsFirstWords) {
  struct Case {
    std::string prompt, caption;
  } cases[] = {
      {"a red leather handbag on a marble table", "A RED LEATHER HANDBAG ON"},
      {"  two   spaces ", "TWO SPACES"},
      {"", ""},
      {"supercalifragilisticexpialidocious", "SUPERCALIFRAGILISTICEXPI"},
      {"红色 dress", "?? DRESS"},
  };
  for (const Case& c : cases) EXPECT_EQ(CaptionOf(c.prompt), c.caption) << c.prompt;
}

TEST(ModelsFolder, HoldsTheADetailerModelsAndCanBeFilledAgain) {
  const std::string dir = ::testing::TempDir() + "/webui-models-" + std::to_string(getpid());
  // The second round meets files that exist already and must succeed as well.
  for (int round = 0; round < 2; ++round) ASSERT_TRUE(FillModelsFolder(dir).ok());
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/adetailer")) {
    EXPECT_EQ(e.path().extension(), ".pt");
    ++files;
  }
  EXPECT_EQ(files, static_cast<int>(std::size(kADetailerModelFiles)));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace standins::webui

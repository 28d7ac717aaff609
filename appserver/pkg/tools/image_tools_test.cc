/*
 * Checks cropping and mask conversion by decoding the base64 results and comparing single pixels.
 * Tests that download or depend on the cropping switch use a fixture that runs a loopback HTTP
 * server on its own thread and collects log lines; the others need neither. The switch and the
 * file store address are process-wide settings, so SetCropping reloads them and the fixture turns
 * cropping off again after each test.
 */
#include "appserver/pkg/tools/image_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <png.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "appserver/internal/log/log.h"
#include "appserver/pkg/configs/settings.h"
#include "appserver/pkg/tools/test_images_for_test.h"
#include "appserver/pkg/tools/tools.h"
#include "base/base64.h"

namespace kavrel::tools {
namespace {

using ::testing::HasSubstr;

// Pixel (x, y) of the test pictures tells its own position, so a crop can be checked exactly.
std::vector<uint8_t> PositionPixels(int w, int h, uint8_t alpha) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
      // The low bytes of x and y fill red and green, and blue packs bits 8 to 11 of both, so
      // positions stay distinct up to 4095. Pixel (999, 762) is 0xE7, 0xFA, 0x23.
      p[0] = static_cast<uint8_t>(x & 0xFF);
      p[1] = static_cast<uint8_t>(y & 0xFF);
      p[2] = static_cast<uint8_t>(((x >> 8) & 0xF) | ((y >> 8) << 4));
      p[3] = alpha;
    }
  }
  return px;
}

std::string RgbaPng(int w, int h, const std::vector<uint8_t>& px) {
  return test_images::Png(w, h, PNG_FORMAT_RGBA, px.data());
}

std::string DataUrl(const std::string& png) { return "data:image/png;base64," + Base64Encode(png); }

// Reports a failed decoding without ending the test, since gtest's fatal assertions need a void
// function. The empty Image returned then must not be indexed.
Image DecodeB64(const std::string& b64) {
  auto image = DecodeBase64(b64);
  EXPECT_TRUE(image.ok()) << image.status();
  return image.ok() ? *image : Image{};
}

// The test's server, when there is one, is the file store.
int file_store_port = 0;

void SetCropping(bool on) {
  std::string yaml = on ? "image:\n  cropTo8: true\n" : "image:\n  cropTo8: false\n";
  // Port 0 means no server is running, and the file store address is left out.
  if (file_store_port != 0) {
    yaml += "fileserver:\n  upload:\n    getHost: http://127.0.0.1:" +
            std::to_string(file_store_port) + "\n";
  }
  auto store = configs::ConfigStore::FromYamlText(yaml);
  ASSERT_TRUE(store.ok());
  configs::Settings settings = configs::LoadSettings(**store).value();
  // Init reads the settings before they are moved away on the next line.
  Init(settings.cdn, settings.image);
  configs::SetLoadedForTest(std::move(settings));
}

// Requests are handled off the test thread while the test registers files, so mu_ guards files_,
// and lines_ as well. The cropping switch starts off in each test.
class ImageToolsTest : public testing::Test {
 protected:
  void SetUp() override {
    // The capture leaves out the leading slash, so it equals the name given to Serve; an unknown
    // name answers 404.
    server_.Get(R"(/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = files_.find(req.matches[1]);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    // Binding comes before the thread starts, so the port is known here and can go into the
    // settings.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    file_store_port = port_;
    SetCropping(false);
    log::SetSinkForTest([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    // The sink captures this, so it is removed before the fixture goes. Stopping the server makes
    // listen_after_bind return, which join waits for.
    log::SetSinkForTest(nullptr);
    server_.stop();
    thread_.join();
    // Cleared before the reload, so the settings left for the next test do not name the stopped
    // server.
    file_store_port = 0;
    SetCropping(false);
  }
  std::string Serve(const std::string& name, std::string bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    files_[name] = std::move(bytes);
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
  }
  std::string Logs() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> lines_;
};

TEST_F(ImageToolsTest, CropKeepsTheCentredMultipleOf8AndReportsTheDownloadedSize) {
  SetCropping(true);
  // 1001 is one column over 1000 and 767 seven rows over 760, so the crop starts at source pixel
  // (0, 3).
  const int w = 1001, h = 767;
  std::string url = Serve("odd.png", RgbaPng(w, h, PositionPixels(w, h, 255)));
  auto got = DownloadImageAndCrop8ToBase64(url);
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(got->width, 1001);
  EXPECT_EQ(got->height, 767);
  Image cropped = DecodeB64(got->base64);
  ASSERT_EQ(cropped.width, 1000);
  ASSERT_EQ(cropped.height, 760);
  // x 0..999 and y 3..762 are kept.
  auto at = [&](int x, int y) { return &cropped.rgba[(static_cast<size_t>(y) * 1000 + x) * 4]; };
  // The four corners and one inner point would show a shifted crop or misaligned rows. Target
  // (999, 759) comes from source (999, 762).
  for (auto [cx, cy] : std::vector<std::pair<int, int>>{{0, 0}, {999, 0}, {0, 759}, {999, 759}, {500, 300}}) {
    const int sx = cx, sy = cy + 3;
    const uint8_t* p = at(cx, cy);
    EXPECT_EQ(p[0], sx & 0xFF) << cx << "," << cy;
    EXPECT_EQ(p[1], sy & 0xFF) << cx << "," << cy;
    EXPECT_EQ(p[2], ((sx >> 8) & 0xF) | ((sy >> 8) << 4)) << cx << "," << cy;
    EXPECT_EQ(p[3], 255);
  }
}

TEST_F(ImageToolsTest, CroppingSwitchDecidesBetweenTheDownloadedBytesAndAPng) {
  // 40 and 24 are multiples of 8, so the crop changes no size and the format tells the two modes
  // apart. The second picture is 5 wide, which crops to width 0.
  const std::string jpeg = test_images::GreyJpeg(40, 24);
  const std::string narrow = RgbaPng(5, 16, PositionPixels(5, 16, 255));
  std::string jpeg_url = Serve("a.jpg", jpeg);
  std::string narrow_url = Serve("narrow.png", narrow);

  SetCropping(false);
  auto plain = DownloadImageAndCrop8ToBase64(jpeg_url);
  ASSERT_TRUE(plain.ok()) << plain.status();
  EXPECT_EQ(plain->base64, Base64Encode(jpeg));
  auto narrow_plain = DownloadImageAndCrop8ToBase64(narrow_url);
  ASSERT_TRUE(narrow_plain.ok());
  EXPECT_EQ(narrow_plain->base64, Base64Encode(narrow));

  SetCropping(true);
  auto cropped = DownloadImageAndCrop8ToBase64(jpeg_url);
  ASSERT_TRUE(cropped.ok()) << cropped.status();
  auto bytes = Base64Decode(cropped->base64);
  ASSERT_TRUE(bytes.ok());
  EXPECT_TRUE(bytes->starts_with("\x89PNG")) << "a JPEG comes back as PNG";
  EXPECT_EQ(DecodeB64(cropped->base64).width, 40);

  // Cropping leaves 0x16, which the encoder refuses; with the switch off the same file came back
  // untouched.
  auto refused = DownloadImageAndCrop8ToBase64(narrow_url);
  EXPECT_FALSE(refused.ok());
  EXPECT_THAT(Logs(), HasSubstr("crop image error, url:" + narrow_url + " ,err:"));

  std::string text_url = Serve("text", "not an image");
  EXPECT_FALSE(DownloadImageAndCrop8ToBase64(text_url).ok());
  EXPECT_THAT(Logs(), HasSubstr("decode image error,url:" + text_url));
  EXPECT_FALSE(DownloadImageAndCrop8ToBase64(Serve("x", "") + "-missing").ok());
  EXPECT_THAT(Logs(), HasSubstr(",status:404"));
}

TEST_F(ImageToolsTest, CropBase64To8) {
  const std::string grey_png = [] {
    std::vector<uint8_t> grey(20 * 12);
    for (size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<uint8_t>(i);
    return test_images::Png(20, 12, PNG_FORMAT_GRAY, grey.data());
  }();
  const std::string b64 = Base64Encode(grey_png);

  SetCropping(false);
  auto same = CropBase64To8(DataUrl(grey_png));
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, DataUrl(grey_png)) << "cropping off returns any text unchanged";

  SetCropping(true);
  EXPECT_FALSE(CropBase64To8(DataUrl(grey_png)).ok()) << "a data URL is not base64";
  EXPECT_THAT(Logs(), HasSubstr("while CropBase64To8, decode Base64 error, err:"));
  auto cropped = CropBase64To8(b64);
  ASSERT_TRUE(cropped.ok()) << cropped.status();
  Image img = DecodeB64(*cropped);
  ASSERT_EQ(img.width, 16);
  ASSERT_EQ(img.height, 8);
  // Greyscale comes back as colour with equal channels; origin (2, 2) of the source.
  const uint8_t* p = &img.rgba[0];
  // 20x12 crops to 16x8 with margins of 2, so the first pixel is row 2, column 2: 2 * 20 + 2 = 42.
  EXPECT_EQ(p[0], 2 * 20 + 2);
  EXPECT_EQ(p[0], p[1]);
  EXPECT_EQ(p[1], p[2]);
}

TEST_F(ImageToolsTest, ConvertMaskCroppedTo8IsTheTwoStepsInOne) {
  std::vector<uint8_t> px = PositionPixels(21, 13, 0);
  // Steps 16 bytes, or four pixels, from the first alpha byte, so painted pixels of varied alpha
  // lie among transparent ones: byte 3 gets 3, byte 259 gets 8.
  for (size_t i = 3; i < px.size(); i += 16) px[i] = static_cast<uint8_t>(i % 251);
  const std::string mask = DataUrl(RgbaPng(21, 13, px));
  for (bool crop : {false, true}) {
    SetCropping(crop);
    MaskStep step;
    auto bw = ConvertMaskCroppedTo8(mask, MaskConversion::kBlackAndWhite, &step);
    ASSERT_TRUE(bw.ok()) << bw.status();
    // Equal base64 means equal PNG bytes, not just equal pixels, in both switch positions.
    EXPECT_EQ(*bw, CropBase64To8(MaskConvert(mask).value()).value()) << "crop " << crop;
    auto grey = ConvertMaskCroppedTo8(mask, MaskConversion::kGreyscaleFromAlpha, &step);
    ASSERT_TRUE(grey.ok()) << grey.status();
    EXPECT_EQ(*grey, CropBase64To8(MaskConvertFromRGBAtoGreyscale(mask).value()).value()) << "crop " << crop;
  }
  MaskStep step = MaskStep::kConvert;
  // The loop left cropping on, which this case needs: the 5x5 mask converts, but its crop is 0x0
  // and cannot be encoded.
  EXPECT_FALSE(ConvertMaskCroppedTo8(DataUrl(RgbaPng(5, 5, PositionPixels(5, 5, 9))),
                                     MaskConversion::kBlackAndWhite, &step).ok());
  EXPECT_EQ(step, MaskStep::kCrop);
  EXPECT_THAT(Logs(), HasSubstr("crop base to 8 error, err:"));
  // The variable still holds kCrop here, so finding kConvert shows that the call wrote it.
  EXPECT_FALSE(ConvertMaskCroppedTo8("no comma", MaskConversion::kBlackAndWhite, &step).ok());
  EXPECT_EQ(step, MaskStep::kConvert);
}

TEST(MaskConvert, AlphaDecidesBlackOrWhite) {
  // Fixture made here: transparent red, alpha 1, alpha 128, opaque.
  std::vector<uint8_t> px = {255, 0, 0, 0,  10, 20, 30, 1,  0, 0, 0, 128,  0, 0, 0, 255};
  const std::string rgba = DataUrl(RgbaPng(4, 1, px));

  auto bw = MaskConvert(rgba);
  ASSERT_TRUE(bw.ok()) << bw.status();
  Image out = DecodeB64(*bw);
  ASSERT_EQ(out.width, 4);
  const uint8_t want[] = {0, 255, 255, 255};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(out.rgba[i * 4], want[i]) << i;
    EXPECT_EQ(out.rgba[i * 4 + 1], want[i]) << i;
    EXPECT_EQ(out.rgba[i * 4 + 3], 255) << i;
  }

  auto grey = MaskConvertFromRGBAtoGreyscale(rgba);
  ASSERT_TRUE(grey.ok()) << grey.status();
  Image g = DecodeB64(*grey);
  // An 8-bit alpha comes through unchanged: 128 widens to 0x8080, whose low byte is 128.
  const uint8_t want_grey[] = {0, 1, 128, 255};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(g.rgba[i * 4], want_grey[i]) << i;
}

// Decoding gives such pictures an alpha of 255, so even black pixels turn white in both
// conversions.
TEST(MaskConvert, PicturesWithoutAlphaAreAllWhite) {
  const std::string rgb_jpeg =
      "data:image/jpeg;base64," + Base64Encode(test_images::GreyJpeg(8, 8));
  std::vector<uint8_t> rgb(3 * 8 * 8, 0);  // black, no alpha channel
  const std::string rgb_png = DataUrl(test_images::Png(8, 8, PNG_FORMAT_RGB, rgb.data()));
  for (const std::string& mask : {rgb_jpeg, rgb_png}) {
    for (auto convert : {&MaskConvert, &MaskConvertFromRGBAtoGreyscale}) {
      auto out = convert(mask);
      ASSERT_TRUE(out.ok()) << out.status();
      Image img = DecodeB64(*out);
      for (size_t i = 0; i < img.rgba.size(); i += 4) ASSERT_EQ(img.rgba[i], 255);
    }
  }
}

TEST(MaskConvert, SixteenBitAlphaGivesItsLowByte) {
  // RGBA 16-bit, alpha 0x1234 and 0x0080.
  const uint16_t px[] = {0, 0, 0, 0x1234, 0, 0, 0, 0x0080};
  auto grey = MaskConvertFromRGBAtoGreyscale(
      DataUrl(test_images::Png(2, 1, PNG_FORMAT_LINEAR_RGB_ALPHA, px)));
  ASSERT_TRUE(grey.ok()) << grey.status();
  Image g = DecodeB64(*grey);
  // 0x1234 keeps 0x34; scaling it to 8 bits would give 0x12.
  EXPECT_EQ(g.rgba[0], 0x34);
  EXPECT_EQ(g.rgba[4], 0x80);
  // Non-zero 16-bit alpha counts as paint even when its high byte is 0.
  auto bw = MaskConvert(DataUrl(test_images::Png(2, 1, PNG_FORMAT_LINEAR_RGB_ALPHA, px)));
  ASSERT_TRUE(bw.ok());
  EXPECT_EQ(DecodeB64(*bw).rgba[4], 255);
}

TEST(MaskConvert, Failures) {
  std::vector<std::string> lines;
  std::mutex mu;
  // The sink holds references to the locals above, so it is taken off before they are read and go
  // out of scope.
  log::SetSinkForTest([&](std::string_view l) {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(l);
  });
  auto no_comma = MaskConvert("iVBORw0KGgo");
  ASSERT_FALSE(no_comma.ok());
  EXPECT_EQ(no_comma.status().message(), "MaskConvert error , originalMaskBase64:iVBORw0KGgo");
  EXPECT_FALSE(MaskConvertFromRGBAtoGreyscale("data:image/png;base64,bm90IGFuIGltYWdl").ok());
  EXPECT_FALSE(MaskConvert("data:image/png;base64,***").ok());
  log::SetSinkForTest(nullptr);
  // Three calls fail but two lines appear: the text without a comma is refused before decoding,
  // and DecodeMask logs only decoding failures.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("decode image error,"));
}

TEST(ImageCroppingTo8, SidesBelow8GiveNothingTheEncoderAccepts) {
  Image tiny;
  tiny.width = 7;
  tiny.height = 7;
  tiny.rgba.assign(7 * 7 * 4, 255);
  // 7 / 8 * 8 is 0 for both sides. CropTo8 skips its shortcut, as 7 % 8 is not 0, and hands the
  // encoder the 0x0 picture.
  EXPECT_EQ(ImageCroppingTo8(tiny).width, 0);
  auto png = CropTo8(tiny);
  ASSERT_FALSE(png.ok());
  EXPECT_THAT(png.status().message(), HasSubstr("invalid image size: 0x0"));
}

}  // namespace
}  // namespace kavrel::tools

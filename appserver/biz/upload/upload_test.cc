#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "appserver/biz/upload/upload.h"
#include "appserver/pkg/tools/test_images_for_test.h"

namespace kavrel::upload {
namespace {

namespace test_images = tools::test_images;

// The stored extension comes from what the file is, never from its name: a page named like a
// picture would otherwise be served from the file store's origin under an image extension.
TEST(BizUpload, StoredUnderTheTypeTheContentHas) {
  std::vector<unsigned char> grey(8 * 6, 0x80);
  const std::string png = test_images::Png(8, 6, PNG_FORMAT_GRAY, grey.data());
  const std::string jpeg = test_images::GreyJpeg(8, 6);
  const std::string webp = test_images::Webp(8, 6);
  const std::string page = "<html><script>alert(1)</script></html>";
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> ext;  // nullopt: refused
  };
  const Case cases[] = {
      {"png", png, ".png"},
      {"jpeg", jpeg, ".jpg"},
      {"progressive jpeg", test_images::FlatJpeg(8, 6, 3, test_images::kProgressive), ".jpg"},
      {"webp", webp, ".webp"},
      {"a page", page, std::nullopt},
      {"a page behind a PNG signature", png.substr(0, 8) + page, std::nullopt},
      {"a page behind a JPEG signature", "\xff\xd8\xff\xe0" + page, std::nullopt},
      {"a page behind a WebP signature", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + page,
       std::nullopt},
      {"a cut-off png", png.substr(0, png.size() / 2), std::nullopt},
      {"nothing", "", std::nullopt},
      {"a picture the decoders refuse",
       test_images::WithRepeatedScan(
           test_images::FlatJpeg(64, 64, 1, test_images::kProgressive), 0, 500),
       std::nullopt},
  };
  for (const Case& c : cases) {
    absl::StatusOr<std::string> ext = StoredExtension(c.content);
    EXPECT_EQ(ext.ok() ? std::optional<std::string>(*ext) : std::nullopt, c.ext)
        << c.name << ": " << ext.status();
  }
}

}  // namespace
}  // namespace kavrel::upload

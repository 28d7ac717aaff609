#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "appserver/biz/upload/upload.h"

namespace kavrel::upload {
namespace {

TEST(BizUpload, StoredOnlyUnderImageExtensions) {
  const std::string png("\x89PNG\r\n\x1a\n\0\0", 10);
  const std::string jpeg("\xff\xd8\xff\xe0", 4);
  const std::string webp("RIFF\x10\0\0\0WEBPVP8 ", 16);
  const std::string page = "<html><script>alert(1)</script></html>";
  struct Case {
    const char* filename;
    std::string content;
    std::optional<std::string> ext;  // nullopt: refused
  };
  const Case cases[] = {
      // An image extension is kept as sent, whatever the content.
      {"photo.png", png, ".png"},
      {"PHOTO.JPEG", jpeg, ".JPEG"},
      {"a.Jpg", page, ".Jpg"},
      {"dir/a.b/c.webp", webp, ".webp"},
      {"dir.png/x.webp", page, ".webp"},
      // Any other name: the type of the content, or nothing.
      {"x.html", png, ".png"},
      {"x.svg", jpeg, ".jpg"},
      {"archive.tar.gz", webp, ".webp"},
      {"noext", png, ".png"},
      {"a.png/../../x", jpeg, ".jpg"},
      {"a.png\x01", png, ".png"},
      {"a.jpg?x=1", webp, ".webp"},
      {".hidden", png, ".png"},
      {"x.html", page, std::nullopt},
      {"noext", "bytes", std::nullopt},
      {"a.p%2fng", page, std::nullopt},
      {"trailing.", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StoredExtension(c.filename, c.content), c.ext) << c.filename;
  }
}

}  // namespace
}  // namespace kavrel::upload

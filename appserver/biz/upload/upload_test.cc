#include <gtest/gtest.h>

#include "appserver/biz/upload/upload.h"

namespace kavrel::upload {
namespace {

TEST(BizUpload, OnlyPlainShortExtensions) {
  struct Case {
    const char* filename;
    const char* ext;
  };
  const Case cases[] = {
      {"photo.png", ".png"},          {"PHOTO.JPEG", ".JPEG"},
      {"dir/a.b/c.webp", ".webp"},    {"archive.tar.gz", ".gz"},
      {"noext", ""},                  {"dir.d/noext", ""},
      {"trailing.", ""},              {"a.1234567890", ".1234567890"},
      {"a.12345678901", ""},          {"a.p/ng", ""},
      {"a.png/../../x", ""},          {"a.p%2fng", ""},
      {"a.png\x01", ""},              {"a.jpg?x=1", ""},
      {".hidden", ".hidden"},         {"a.ph p", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(KeptExtension(c.filename), c.ext) << c.filename;
}

}  // namespace
}  // namespace kavrel::upload

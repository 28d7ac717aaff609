/*
 * Table tests for cutting a path down to its last element and for choosing an extension by
 * signature.
 */
#include "appserver/pkg/tools/file_names.h"

#include <gtest/gtest.h>

#include <string>

namespace kavrel::tools {
namespace {

TEST(FileBaseName, KeepsTheLastPathElement) {
  struct Case {
    const char* filename;
    const char* base;
  };
  // Only the forward slash separates elements, so a name with a backslash comes back whole.
  const Case cases[] = {
      {"c.png", "c.png"},      {"a/b/c.png", "c.png"}, {"dir/a \"b\".PNG", "a \"b\".PNG"},
      {"../../evil", "evil"},  {"dir/", ""},           {"", ""},
      {"a\\b.png", "a\\b.png"},
  };
  for (const Case& c : cases) EXPECT_EQ(FileBaseName(c.filename), c.base) << c.filename;
}

TEST(ImageExtension, BySignature) {
  struct Case {
    std::string bytes;
    const char* ext;
  };
  // The explicit lengths keep the zero bytes: without them the RIFF strings would end after five
  // bytes, before the WEBP mark.
  const Case cases[] = {
      {std::string("\x89PNG\r\n\x1a\n\0\0", 10), ".png"},
      {std::string("\xff\xd8\xff\xe0", 4), ".jpg"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), ".webp"},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), ""},
      {"<html><body>", ""},
      {"GIF89a", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ImageExtension(c.bytes), c.ext) << c.bytes;
}

}  // namespace
}  // namespace kavrel::tools

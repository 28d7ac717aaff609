/*
 * Checks encoding and decoding against tables of bytes and text, then against each other. The
 * first test feeds the same bytes to both output forms, the next two divide decoder input into
 * what is accepted and what is refused at a stated offset, and the last one encodes growing byte
 * strings and decodes them plain and line wrapped. The URL form is checked for encoding alone,
 * since the decoder takes the standard alphabet.
 */
#include "base/base64.h"

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace kavrel {
namespace {

using ::testing::HasSubstr;

TEST(Base64Test, EncodesBothForms) {
  struct Case {
    std::string bytes;
    std::string standard;
    std::string url;
  };
  // The rows cover remainders of none, one and two bytes after whole groups of three. For "fo" the
  // 24-bit value is 0x666f00, whose first three six-bit pieces are 25, 38 and 60: "Zm8", plus one
  // "=" in the standard form.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {":", "Og==", "Og"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {"a/b", "YS9i", "YS9i"},
      {std::string("\xff\xfe", 2), "//4=", "__4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(Base64Encode(c.bytes), c.standard);
    EXPECT_EQ(Base64Encode(c.bytes, Base64Form::kUrlUnpadded), c.url);
  }
}

TEST(Base64Test, DecodesWhatStandardDecodersAccept) {
  struct Case {
    std::string name;
    std::string text;
    std::string bytes;
  };
  // In the last row "Y" is 24 and "R" is 17, together the twelve bits 0x611; the top eight give
  // 0x61, "a", and the low four are dropped.
  const Case cases[] = {
      {"empty", "", ""},
      {"whole groups", "YWJj", "abc"},
      {"one pad", "YWI=", "ab"},
      {"two pads", "aW1nMA==", "img0"},
      {"all of the alphabet", "+/+/", "\xfb\xff\xbf"},
      {"CRLF between lines", "Zm9v\r\nYmE=", "fooba"},
      {"final CRLF", "Zm9vYmFy\r\n", "foobar"},
      {"final LF after padding", "aW1nMA==\n", "img0"},
      {"breaks inside a group", "Zm\n9v\rYm\r\nFy", "foobar"},
      {"breaks between the pads", "aW1nMA=\r\n=", "img0"},
      {"only line breaks", "\r\n\n", ""},
      {"leading line break", "\nYWJj", "abc"},
      {"leftover bits not checked", "YR==", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<std::string> got = Base64Decode(c.text);
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(*got, c.bytes);
  }
}

TEST(Base64Test, RefusesEverythingElseNamingTheOffset) {
  struct Case {
    std::string name;
    std::string text;
    size_t offset;
  };
  // A group cut short is reported at its first character ("Zm9vY" gives 4), a bad character at its
  // own place, and a missing second pad at the end of the text ("YQ=" gives 3).
  const Case cases[] = {
      {"short group", "YWJ", 0},
      {"short last group", "Zm9vY", 4},
      {"short group before a break", "Zm9vY\r\n", 4},
      {"pad too early", "Y=Jj", 1},
      {"pad inside the text", "Zm=vYmE=", 3},
      {"pads in the middle", "YQ==YQ==", 4},
      {"one pad of two", "YQ=", 3},
      {"third pad", "YQ===", 4},
      {"URL alphabet", "YW-j", 2},
      {"URL alphabet underscore", "YW_j", 2},
      {"bad character", "Zm9v!mE=", 4},
      {"space", "Zm9v YmFy", 4},
      {"tab after padding", "YQ==\t", 4},
      {"data URL", "data:image/png;base64,YWJj", 4},
      {"missing padding", "YQ", 0},
      {"NUL", std::string("YW\0j", 4), 2},
      {"high byte", "YW\xc3\xa9", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<std::string> got = Base64Decode(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(got.status().message(),
              "illegal base64 data at input byte " + std::to_string(c.offset));
  }
}

TEST(Base64Test, RoundTripsEveryLengthAndByteWrappedOrNot) {
  std::string bytes;
  for (int length = 0; length < 300; ++length) {
    SCOPED_TRACE(length);
    const std::string text = Base64Encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(Base64Decode(text).value(), bytes);
    // Lines of 76 characters with CRLF, as MIME writes them, and 64 with LF, as PEM does.
    std::string mime, pem;
    for (size_t at = 0; at < text.size(); at += 76) mime += text.substr(at, 76) + "\r\n";
    for (size_t at = 0; at < text.size(); at += 64) pem += text.substr(at, 64) + "\n";
    EXPECT_EQ(Base64Decode(mime).value(), bytes);
    EXPECT_EQ(Base64Decode(pem).value(), bytes);
    // The string grows after the checks, so its size equals `length` at the top of each round. As
    // 131 is odd, 256 rounds in a row append every byte value once.
    bytes.push_back(static_cast<char>(length * 131 + 7));
  }
}

}  // namespace
}  // namespace kavrel

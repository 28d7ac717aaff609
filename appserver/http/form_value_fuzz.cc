// Fuzzes the url-encoded readers of `web`: the value look-up that the language middleware runs on
// every form body (FindQueryValue, through Request::FormValue) against the full split
// (ParseQuery) that the query of every request goes through.
//
// Input: the key up to the first "\n", then the url-encoded text.
//
// Checks beyond "no crash and no sanitizer report":
//   - the look-up answers what the first pair of the full split with that key holds, for the
//     given key, the first pair's own key and "lang";
//   - a form body's value wins over the query's, and the query answers when the body has none;
//   - decoding never lengthens a text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "appserver/http/fuzz_input.h"
#include "appserver/http/request.h"

namespace kavrel::http {
namespace {

[[noreturn]] void Fail(std::string_view what, std::string_view key, std::string_view text) {
  std::cerr << "form_value_fuzz: " << what << "\nkey: " << key << "\ntext: " << text << "\n";
  std::abort();
}

std::optional<std::string> Reference(std::string_view text, std::string_view key) {
  for (const auto& [k, v] : ParseQuery(text)) {
    if (k == key) return v;
  }
  return std::nullopt;
}

void CheckKey(std::string_view text, std::string_view key) {
  if (FindQueryValue(text, key) != Reference(text, key)) {
    Fail("look-up and split differ", key, text);
  }
}

}  // namespace
}  // namespace kavrel::http

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavrel::http;
  const auto [key, text] =
      SplitFirstLine(std::string_view(reinterpret_cast<const char*>(data), size));

  CheckKey(text, key);
  CheckKey(text, "lang");
  const std::vector<std::pair<std::string, std::string>> pairs = ParseQuery(text);
  if (!pairs.empty()) CheckKey(text, pairs.front().first);
  for (bool plus : {false, true}) {
    if (UrlDecode(text, plus).size() > text.size()) Fail("decoding lengthens", key, text);
  }

  const std::string wanted(key);
  const Request form("POST", "/x?" + std::string(key) + "=from-query",
                     {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
                     std::string(text));
  const std::optional<std::string> in_body = Reference(text, wanted);
  const std::string got = form.FormValue(wanted);
  if (in_body.has_value() ? got != *in_body : got != form.Query(wanted).value_or("")) {
    Fail("form value", key, text);
  }
  return 0;
}

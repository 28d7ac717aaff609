// Fuzzes the file-address rewrite of `web`'s answers (ReplaceImageHost over
// tools::ReplaceNativeAddresses) as a request meets it: a route step writes the answer, the
// middleware rewrites it afterwards.
//
// Input: byte 0 picks the answer's content type and the request path, the rest is the answer.
//
// Checks beyond "no crash and no sanitizer report":
//   - answers that are not JSON, and the mask upload's answer, pass unchanged;
//   - a JSON answer equals what a plain reading of the rule gives (a slow reference below);
//   - a valid JSON answer stays valid JSON with the same shape, and never grows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "appserver/http/context.h"
#include "appserver/http/middleware/middleware.h"
#include "appserver/pkg/tools/tools.h"
#include "nlohmann/json.hpp"

namespace kavrel::http {
namespace {

[[noreturn]] void Fail(std::string_view what, std::string_view in, std::string_view out) {
  std::cerr << "rewrite_fuzz: " << what << "\ninput:  " << in << "\noutput: " << out << "\n";
  std::abort();
}

bool EndsPrefix(char c) {
  return c == '"' || c == '\'' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
         c == '\v';
}

// The rule read literally: at every "http://" (left to right, after the last replacement) take
// the shortest host-and-path of at least one character that "/nativefile/" or "/nativeimage/"
// follows, within the run of characters up to the next quote, whitespace or "http://".
std::string Reference(std::string_view text) {
  constexpr std::string_view kHttp = "http://";
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text.substr(i).starts_with(kHttp)) {
      size_t limit = i + kHttp.size();
      while (limit < text.size() && !EndsPrefix(text[limit]) &&
             !text.substr(limit).starts_with(kHttp)) {
        ++limit;
      }
      size_t end = std::string_view::npos;
      for (size_t k = i + kHttp.size() + 1; k < limit && end == std::string_view::npos; ++k) {
        for (std::string_view folder :
             {std::string_view("/nativefile/"), std::string_view("/nativeimage/")}) {
          if (k + folder.size() <= limit && text.substr(k).starts_with(folder)) {
            end = k + folder.size();
            break;
          }
        }
      }
      if (end != std::string_view::npos) {
        out += "/nativefile/";
        i = end;
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

// Same JSON shape: equal except for string contents.
bool SameShape(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!SameShape(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    auto ia = a.begin();
    auto ib = b.begin();
    for (; ia != a.end(); ++ia, ++ib) {
      if (!SameShape(ia.value(), ib.value())) return false;
    }
    return true;
  }
  if (a.is_string()) return true;
  return a == b;
}

constexpr std::string_view kContentTypes[] = {
    "application/json; charset=utf-8",
    "application/json",
    "text/plain; charset=utf-8",
    "image/png",
    "",
    "application/jsonp",
    "Application/JSON",
};

}  // namespace
}  // namespace kavrel::http

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavrel::http;
  if (size == 0) return 0;
  const uint8_t control = data[0];
  const std::string_view content_type = kContentTypes[control % std::size(kContentTypes)];
  const bool upload_mask = (control & 0x80) != 0;
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);

  Context c(Request("POST", upload_mask ? "/api/uploadMask" : "/api/v1/agent/task/list", {}, ""));
  HandlersChain chain = {ReplaceImageHost, [&](Context& ctx) {
                           if (!content_type.empty()) {
                             ctx.response().SetHeader("Content-Type", content_type);
                           }
                           ctx.response().Write(body);
                         }};
  c.Run(&chain);
  const std::string& out = c.response().body();

  const bool json_answer = content_type.substr(0, 16) == "application/json";
  if (!json_answer || upload_mask) {
    if (out != body) Fail("a non-JSON or mask answer was changed", body, out);
    return 0;
  }
  const std::string expected = Reference(body);
  if (out != expected) Fail("rewrite differs from the rule", body, out + "\nwanted: " + expected);
  if (out.size() > body.size()) Fail("rewrite made the answer longer", body, out);

  nlohmann::json before = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!before.is_discarded()) {
    nlohmann::json after = nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
    if (after.is_discarded()) Fail("valid JSON became invalid", body, out);
    if (!SameShape(before, after)) Fail("JSON shape changed", body, out);
  }
  // The shared helper the answer rewrite is built on agrees with it.
  bool replaced = false;
  if (kavrel::tools::ReplaceNativeAddresses(body, &replaced) != out) {
    Fail("helper and middleware disagree", body, out);
  }
  // A replacement always shortens the text.
  if (replaced != (out != body)) Fail("replaced flag is wrong", body, out);
  return 0;
}

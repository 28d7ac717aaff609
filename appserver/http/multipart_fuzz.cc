// Fuzzes the multipart/form-data reader of the upload routes (ParseMultipartForm) with the
// bodies and content types a client controls.
//
// Input: the Content-Type header value up to the first "\n", then the body.
//
// Checks beyond "no crash and no sanitizer report":
//   - no more than kMaxFormParts parts come back;
//   - every part's content lies in the body (it is a copy of a piece of it), in body order;
//   - a form read back from what the reader found (written out again with the same boundary)
//     reads the same, when its names and contents can be written out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "appserver/http/fuzz_input.h"
#include "appserver/http/multipart.h"
#include "appserver/http/request.h"

namespace kavrel::http {
namespace {

[[noreturn]] void Fail(std::string_view what, std::string_view detail) {
  std::cerr << "multipart_fuzz: " << what << "\n" << detail << "\n";
  std::abort();
}

// The form written out again; empty when a value cannot be written plainly.
std::string WriteOut(const std::vector<FormPart>& parts, std::string_view boundary) {
  const std::string delimiter = "--" + std::string(boundary);
  std::string body;
  for (const FormPart& p : parts) {
    for (std::string_view v : {std::string_view(p.name), std::string_view(p.filename)}) {
      if (v.find_first_of("\"\\\r\n") != std::string_view::npos) return "";
    }
    if (p.content_type.find_first_of("\r\n") != std::string::npos ||
        p.content.find(delimiter) != std::string::npos) {
      return "";
    }
    body += delimiter + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"";
    body += "\r\n";
    if (!p.content_type.empty()) body += "Content-Type: " + p.content_type + "\r\n";
    body += "\r\n" + p.content + "\r\n";
  }
  return body + delimiter + "--\r\n";
}

bool SameParts(const std::vector<FormPart>& a, const std::vector<FormPart>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].filename != b[i].filename ||
        a[i].content_type != b[i].content_type || a[i].content != b[i].content) {
      return false;
    }
  }
  return true;
}

}  // namespace
}  // namespace kavrel::http

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavrel::http;
  const auto [type, rest] =
      SplitFirstLine(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string body(rest);
  const Request request("POST", "/api/v1/asset/upload/image",
                        {{"Content-Type", std::string(type)}}, body);
  absl::StatusOr<std::vector<FormPart>> parts = ParseMultipartForm(request);
  if (!parts.ok()) return 0;
  if (parts->size() > kMaxFormParts) Fail("more parts than a form may have", body);
  size_t from = 0;
  for (const FormPart& p : *parts) {
    const size_t at = body.find(p.content, from);
    if (at == std::string::npos) Fail("a part's content is not in the body", p.content);
    from = at + p.content.size();
  }
  (void)FindFormFile(*parts, "image");

  const std::string boundary = "fuzz-boundary-7f3a";
  const std::string again = WriteOut(*parts, boundary);
  if (again.empty() || body.find(boundary) != std::string::npos) return 0;
  absl::StatusOr<std::vector<FormPart>> reread = ParseMultipart(again, boundary);
  if (!reread.ok()) Fail("a form written out again does not read", again);
  if (!SameParts(*parts, *reread)) Fail("a form written out again reads differently", again);
  return 0;
}

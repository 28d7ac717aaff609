// multipart/form-data bodies (RFC 7578), as the upload routes receive them.
//
//   absl::StatusOr<std::vector<FormPart>> parts = ParseMultipartForm(request);
//   const FormPart* file = FindFormFile(*parts, "image");   // null when there is none
//
// A part with a non-empty file name is a file; a part without one is a plain value. File names
// are kept as the client sent them (tools::FileBaseName gives their last path element).
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "appserver/http/request.h"

namespace kavrel::http {

struct FormPart {
  std::string name;          // the form field name
  std::string filename;      // empty for a plain value
  std::string content_type;  // of the part; may be empty
  std::string content;
};

// The most parts a form may have; the upload forms have one or two.
inline constexpr size_t kMaxFormParts = 1000;

// The parts of a multipart/form-data body with the given boundary, in order. InvalidArgument
// when the body is not such a body (no opening boundary, a part without its blank line, no
// closing boundary) or has more than kMaxFormParts parts.
absl::StatusOr<std::vector<FormPart>> ParseMultipart(std::string_view body,
                                                     std::string_view boundary);

// The request's parts; InvalidArgument when its content type is not multipart/form-data with a
// boundary, or the body does not parse.
absl::StatusOr<std::vector<FormPart>> ParseMultipartForm(const Request& request);

// The first file part of that field; null when none.
const FormPart* FindFormFile(const std::vector<FormPart>& parts, std::string_view field);

}  // namespace kavrel::http

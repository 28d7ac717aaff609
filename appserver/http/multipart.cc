/*
 * Splits a multipart/form-data body into parts held in memory. ParseMultipartForm checks the media
 * type and takes the boundary from the Content-Type header, ParseMultipart walks the body from
 * delimiter to delimiter, and FindFormFile picks an uploaded file from the result. HeaderParam
 * serves both levels, reading the boundary of the request and the name and filename of a part. A
 * malformed body fails as a whole: parts read before the error are not returned.
 */
#include "appserver/http/multipart.h"

#include <algorithm>

#include "absl/status/status.h"

namespace kavrel::http {
namespace {

// Strips spaces and tabs only; the result is a view into the argument's text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of parameter `key` in a header value of the form `type; k1=v1; k2="v 2"`, unquoted
// (backslash escapes resolved); nullopt when absent.
std::optional<std::string> HeaderParam(std::string_view value, std::string_view key) {
  // Starts at the first semicolon, which skips the leading type; a value without one has no
  // parameters and gives nullopt.
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view k = Trim(value.substr(i, eq - i));
    size_t j = eq + 1;
    std::string v;
    // Inside quotes a semicolon is plain text: name="a;b" yields a;b. A backslash makes the next
    // character literal, so "a\"b" yields a"b.
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        v.push_back(value[j]);
        ++j;
      }
      if (j < value.size()) ++j;  // closing quote
      // Anything between the closing quote and the next semicolon is ignored. After an
      // unterminated quote j is at the end, so nothing is found and this is the last parameter.
      size_t next = value.find(';', j);
      i = next;
    } else {
      size_t next = value.find(';', j);
      v = std::string(Trim(value.substr(j, next == std::string_view::npos ? std::string_view::npos
                                                                           : next - j)));
      i = next;
    }
    // The first parameter with a matching name wins.
    if (k.size() == key.size() && HeaderNameEquals(k, key)) return v;
  }
  return std::nullopt;
}

}  // namespace

// With boundary B, the body "--B\r\n\r\nhi\r\n--B--" goes like this: pos is 3 after the delimiter
// and 5 after its line break, the line break at 5 means no headers, content runs from 7 to 9
// ("hi"), and pos moves to 14, where "--" ends the parse.
absl::StatusOr<std::vector<FormPart>> ParseMultipart(std::string_view body,
                                                     std::string_view boundary) {
  if (boundary.empty()) return absl::InvalidArgumentError("multipart: empty boundary");
  const std::string delimiter = "--" + std::string(boundary);
  // Text before the first delimiter is skipped.
  size_t pos = body.find(delimiter);
  if (pos == std::string_view::npos) return absl::InvalidArgumentError("multipart: no boundary");
  std::vector<FormPart> parts;
  pos += delimiter.size();
  while (true) {
    // pos never exceeds body.size(), which substr requires: it moves only past text that was
    // found. Whatever follows the closing delimiter is ignored.
    if (body.substr(pos, 2) == "--") return parts;  // closing delimiter
    // Transport padding, then the line break that ends the delimiter line.
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") {
      return absl::InvalidArgumentError("multipart: malformed boundary line");
    }
    pos += 2;
    // Tested only once another part has begun, so exactly kMaxFormParts parts followed by the
    // closing delimiter are accepted.
    if (parts.size() == kMaxFormParts) {
      return absl::InvalidArgumentError("multipart: more than " + std::to_string(kMaxFormParts) +
                                        " parts");
    }
    size_t content_start;
    std::string_view header_block;
    if (body.substr(pos, 2) == "\r\n") {  // a part without headers
      header_block = {};
      content_start = pos + 2;
    } else {
      // Looked for only here: from a part without headers the search could run to the end of
      // the body for every part.
      const size_t header_end = body.find("\r\n\r\n", pos);
      if (header_end == std::string_view::npos) {
        return absl::InvalidArgumentError("multipart: part without header end");
      }
      header_block = body.substr(pos, header_end - pos);
      content_start = header_end + 4;
    }
    // The line break before a delimiter belongs to the delimiter, so it is not part of the
    // content. Line breaks elsewhere in the content are kept.
    const std::string next_delimiter = "\r\n" + delimiter;
    size_t content_end = body.find(next_delimiter, content_start);
    if (content_end == std::string_view::npos) {
      return absl::InvalidArgumentError("multipart: missing closing boundary");
    }
    FormPart part;
    size_t line_start = 0;
    // The block excludes the blank line that ends it, so its last line has no line break and
    // leaves through the break below. An empty block skips the loop and leaves the part's fields
    // at their defaults.
    while (line_start <= header_block.size() && !header_block.empty()) {
      size_t line_end = header_block.find("\r\n", line_start);
      std::string_view line = header_block.substr(
          line_start, line_end == std::string_view::npos ? std::string_view::npos
                                                         : line_end - line_start);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view name = Trim(line.substr(0, colon));
        std::string_view value = Trim(line.substr(colon + 1));
        // Other headers and lines without a colon are passed over; if one of these two headers is
        // repeated, the last one counts.
        if (HeaderNameEquals(name, "Content-Disposition")) {
          part.name = HeaderParam(value, "name").value_or("");
          part.filename = HeaderParam(value, "filename").value_or("");
        } else if (HeaderNameEquals(name, "Content-Type")) {
          part.content_type = std::string(value);
        }
      }
      if (line_end == std::string_view::npos) break;
      line_start = line_end + 2;
    }
    part.content = std::string(body.substr(content_start, content_end - content_start));
    parts.push_back(std::move(part));
    pos = content_end + next_delimiter.size();
  }
}

absl::StatusOr<std::vector<FormPart>> ParseMultipartForm(const Request& request) {
  if (request.MediaType() != "multipart/form-data") {
    return absl::InvalidArgumentError("request Content-Type isn't multipart/form-data");
  }
  std::optional<std::string> boundary = HeaderParam(request.Header("Content-Type"), "boundary");
  if (!boundary || boundary->empty()) {
    return absl::InvalidArgumentError("no multipart boundary param in Content-Type");
  }
  return ParseMultipart(request.body(), *boundary);
}

// Plain fields of the same name are passed over because they have no filename; a file input sent
// with an empty filename counts as absent too. The pointer refers into parts and is valid only
// while that vector lives unchanged.
const FormPart* FindFormFile(const std::vector<FormPart>& parts, std::string_view field) {
  for (const FormPart& p : parts) {
    if (p.name == field && !p.filename.empty()) return &p;
  }
  return nullptr;
}

}  // namespace kavrel::http

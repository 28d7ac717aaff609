// The HTTP request and response as handlers see them, independent of the server underneath.
//
//   std::optional<std::string> task_id = c.request().Query("taskId");
//   std::string_view lang = c.request().Header("Kavrel-Language");
//   c.response().SetHeader("Content-Type", "text/plain; charset=utf-8");
//   c.response().Write("SUCCESS");
//
// A Request is filled once by the server and read-only afterwards. A Response collects status,
// headers and body; nothing reaches the client until the whole chain has run, so a later step
// may still replace or discard what an earlier one wrote.
//
// Thread-safety: plain values; one request is served by one thread at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavrel::http {

struct HeaderField {
  std::string name;
  std::string value;
};

// Percent-decoding of a URL path ("%2F" -> "/"); `plus_as_space` also turns "+" into a blank, as
// query strings and form bodies do. Malformed escapes are kept as they are.
std::string UrlDecode(std::string_view text, bool plus_as_space);

// "k=v&k2=v2" split and decoded; keys without "=" get an empty value; order kept.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query);

// The decoded value of the first pair of "k=v&k2=v2" whose decoded key is `key` ("" for a key
// without "="); nullopt when there is none. Reads the pairs where they lie: whatever their
// number, it allocates only the value it answers.
std::optional<std::string> FindQueryValue(std::string_view query, std::string_view key);

class Request {
 public:
  Request() = default;
  // `target` as received ("/api/x?y=1"); path and query are derived from it.
  Request(std::string method, std::string target, std::vector<HeaderField> headers,
          std::string body);

  const std::string& method() const { return method_; }
  // The request target as received, query included.
  const std::string& target() const { return target_; }
  // The decoded path without the query.
  const std::string& path() const { return path_; }
  const std::string& raw_query() const { return raw_query_; }
  const std::string& body() const { return body_; }
  const std::vector<HeaderField>& headers() const { return headers_; }

  // The first value of a header (name compared without case); empty when absent.
  std::string_view Header(std::string_view name) const;
  // The first value of a query parameter; nullopt when absent (present and empty is "").
  std::optional<std::string> Query(std::string_view key) const;
  // The query parameter or the empty text.
  std::string QueryOr(std::string_view key) const { return Query(key).value_or(""); }
  // A form value: the url-encoded body's first (for form bodies), else the query's; "" when none.
  // The body is scanned, not split into pairs (FindQueryValue).
  std::string FormValue(std::string_view key) const;
  // The media type of the body without parameters, lower-cased ("application/json").
  std::string MediaType() const;

 private:
  std::string method_;
  std::string target_;
  std::string path_;
  std::string raw_query_;
  std::vector<HeaderField> headers_;
  std::string body_;
  std::vector<std::pair<std::string, std::string>> query_;
};

class Response {
 public:
  int status() const { return status_; }
  void SetStatus(int status) { status_ = status; }
  const std::vector<HeaderField>& headers() const { return headers_; }
  // Replaces every header of that name (compared without case).
  void SetHeader(std::string_view name, std::string_view value);
  // Adds a header beside the existing ones (e.g. one "Set-Cookie" per cookie).
  void AddHeader(std::string_view name, std::string_view value);
  std::string_view Header(std::string_view name) const;

  const std::string& body() const { return body_; }
  std::string& mutable_body() { return body_; }
  void Write(std::string_view bytes) { body_.append(bytes); }

  // Status 200, no headers, no body.
  void Reset();

 private:
  int status_ = 200;
  std::vector<HeaderField> headers_;
  std::string body_;
};

// Case-insensitive comparison of ASCII header names.
bool HeaderNameEquals(std::string_view a, std::string_view b);

}  // namespace kavrel::http

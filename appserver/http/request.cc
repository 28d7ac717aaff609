/*
 * Splits a request target into a decoded path and decoded query pairs, answers header, query and
 * form lookups, and edits a response's header list. The Request constructor does the splitting
 * once, so Query searches ready pairs, while FormValue scans a url-encoded body at each call and
 * falls back to those pairs. Delimiters are looked for in the raw text, so an escaped "&" or "="
 * stays part of a name or value. ParseQuery and FindQueryValue read the same format by different
 * means and must agree on the first value of a key.
 */
#include "appserver/http/request.h"

#include <algorithm>
#include <cstring>

namespace kavrel::http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Folds ASCII capitals only and leaves other bytes alone, whatever the locale; HeaderNameEquals
// and MediaType both rely on it.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool HeaderNameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string UrlDecode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // An escape needs two characters after the "%", so a "%4" at the end is copied as it stands.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For "%2F" this is 2 * 16 + 15 = 47, the "/". The result is not scanned again, so "%252F"
        // gives "%2F".
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    // Empty pieces, as in "a=1&&b=2", after a trailing "&" or in an empty query, yield no pair.
    if (!pair.empty()) {
      // Only the first "=" separates: "a=b=c" is the key "a" with the value "b=c".
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(UrlDecode(pair, true), "");
      } else {
        out.emplace_back(UrlDecode(pair.substr(0, eq), true), UrlDecode(pair.substr(eq + 1), true));
      }
    }
    start = end + 1;
  }
  return out;
}

std::optional<std::string> FindQueryValue(std::string_view query, std::string_view key) {
  // One pass over the bytes that decodes each name as it goes, with no call a pair: a body of
  // millions of tiny pairs costs one read of its bytes, not millions of searches (in the
  // unoptimised sanitizer build, seconds).
  const char* p = query.data();
  const char* const end = p + query.size();
  const char* const wanted = key.data();
  const size_t wanted_size = key.size();
  while (true) {
    const char* const pair = p;
    size_t decoded = 0;  // characters of the name decoded so far
    bool same = true;    // and all equal to the key's
    for (; p != end && *p != '&' && *p != '='; ++p, ++decoded) {
      char c = *p;
      if (c == '%' && end - p > 2) {
        const int hi = HexValue(p[1]);
        const int lo = HexValue(p[2]);
        if (hi >= 0 && lo >= 0) {
          c = static_cast<char>(hi * 16 + lo);
          // Leaves p on the second digit; the loop steps past it and counts the whole escape as
          // one decoded character.
          p += 2;
        }
      } else if (c == '+') {
        c = ' ';
      }
      // The length test must stay before the index: it keeps a name longer than the key from
      // reading past the key's end.
      same = same && decoded < wanted_size && wanted[decoded] == c;
    }
    // Equal so far is not enough: the name "la" matches the start of the key "lang", but 2
    // characters are not 4.
    const bool named = same && decoded == wanted_size;
    if (p != end && *p == '=') {
      const char* const value = p + 1;
      const void* amp = std::memchr(value, '&', static_cast<size_t>(end - value));
      p = amp != nullptr ? static_cast<const char*>(amp) : end;
      if (named) return UrlDecode(std::string_view(value, static_cast<size_t>(p - value)), true);
    } else if (named && p != pair) {
      // A bare name counts as present and empty. An empty piece between two "&" does not match
      // even an empty key, just as ParseQuery drops it.
      return "";
    }
    if (p == end) return std::nullopt;
    ++p;  // the "&"
  }
}

Request::Request(std::string method, std::string target, std::vector<HeaderField> headers,
                 std::string body)
    : method_(std::move(method)),
      target_(std::move(target)),
      headers_(std::move(headers)),
      body_(std::move(body)) {
  // Reads the member, not the parameter, which has been moved from by now.
  std::string_view t = target_;
  size_t q = t.find('?');
  std::string_view raw_path = q == std::string_view::npos ? t : t.substr(0, q);
  if (q != std::string_view::npos) raw_query_ = std::string(t.substr(q + 1));
  // Cut first, decoded second: "/a%3Fb?x=1" has the path "/a?b" and the query "x=1". A "+" in the
  // path stays a plus.
  path_ = UrlDecode(raw_path, false);
  query_ = ParseQuery(raw_query_);
}

std::string_view Request::Header(std::string_view name) const {
  for (const HeaderField& h : headers_) {
    if (HeaderNameEquals(h.name, name)) return h.value;
  }
  return {};
}

std::optional<std::string> Request::Query(std::string_view key) const {
  for (const auto& [k, v] : query_) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// Cuts at the first ";", then trims blanks and tabs: "Text/HTML ; charset=utf-8" gives
// "text/html". Without the header the result is empty.
std::string Request::MediaType() const {
  std::string_view type = Header("Content-Type");
  size_t semi = type.find(';');
  if (semi != std::string_view::npos) type = type.substr(0, semi);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  std::string out(type);
  std::transform(out.begin(), out.end(), out.begin(), Lower);
  return out;
}

std::string Request::FormValue(std::string_view key) const {
  // Body parameters of a form post come before the query's, as the site's framework orders them.
  if ((method_ == "POST" || method_ == "PUT" || method_ == "PATCH") &&
      MediaType() == "application/x-www-form-urlencoded") {
    // Presence decides, not content: "lang=" in the body answers "" and hides a "lang" in the
    // query.
    if (std::optional<std::string> v = FindQueryValue(body_, key)) return *std::move(v);
  }
  return QueryOr(key);
}

void Response::SetHeader(std::string_view name, std::string_view value) {
  // Drops all spellings of the name first, so one header is left; it moves to the end of the list.
  headers_.erase(std::remove_if(headers_.begin(), headers_.end(),
                                [&](const HeaderField& h) { return HeaderNameEquals(h.name, name); }),
                 headers_.end());
  headers_.push_back({std::string(name), std::string(value)});
}

void Response::AddHeader(std::string_view name, std::string_view value) {
  headers_.push_back({std::string(name), std::string(value)});
}

// The view points into the stored headers, so it holds only until they are next changed.
std::string_view Response::Header(std::string_view name) const {
  for (const HeaderField& h : headers_) {
    if (HeaderNameEquals(h.name, name)) return h.value;
  }
  return {};
}

void Response::Reset() {
  status_ = 200;
  headers_.clear();
  body_.clear();
}

}  // namespace kavrel::http

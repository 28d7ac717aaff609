/*
 * Turns a handler's outcome into the JSON envelope and builds cookie headers. The writers look the
 * message up in the request's language, or take it ready-made from the caller, and meet in
 * writeResponse; a failure status is mapped to a result code first. Cookies go to the response
 * headers instead, once their parts have been checked, filtered or escaped. The methods keep
 * nothing between calls: what they change is the Context passed in.
 */
#include "appserver/http/handler.h"

#include <cstdint>
#include <string>

#include "appserver/biz/codes/answer.h"
#include "appserver/biz/i18n/i18n.h"

namespace kavrel::http {
namespace {

// The parameter is unsigned so that bytes from 0x80 up fall under the upper bound instead of
// turning negative.
bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\':
    case '"': case '/': case '[': case ']': case '?': case '=': case '{': case '}':
      return false;
    default:
      return true;
  }
}

bool ValidCookieName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// A value as a query component: unreserved bytes kept, blanks as "+", the rest %XX.
std::string QueryEscape(std::string_view v) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // High four bits first, then the low four: ";" is 0x3B and becomes "%3B".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Path attribute bytes: no control characters and no ";".
std::string SanitizePath(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    // A ";" would end the Path attribute and let the rest be read as another one: "/a;b" becomes
    // "/ab".
    if (c >= 0x20 && c < 0x7f && c != ';') out.push_back(static_cast<char>(c));
  }
  return out;
}

bool IsIPv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  // The bound includes s.size() so that a trailing dot yields one more, empty part: "1.2.3." is
  // refused there, not taken as three parts.
  while (i <= s.size()) {
    size_t j = s.find('.', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view p = s.substr(i, j - i);
    // At most three digits also keeps v within 999, so the sum below cannot overflow.
    if (p.empty() || p.size() > 3) return false;
    int v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    ++parts;
    i = j + 1;
    if (j == s.size()) break;
  }
  return parts == 4;
}

// A host name fit for a cookie's Domain: labels of letters, digits and inner hyphens, at least
// one letter; or a complete IPv4 address.
bool ValidCookieDomain(std::string_view s) {
  if (IsIPv4(s)) return true;
  if (s.empty() || s.size() > 255) return false;
  if (s.front() == '.') s.remove_prefix(1);
  // Starting as if after a dot refuses a hyphen or a further dot at the beginning of the name.
  char last = '.';
  bool letter = false;
  int part = 0;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      letter = true;
      ++part;
    } else if (c >= '0' && c <= '9') {
      ++part;
    } else if (c == '-') {
      if (last == '.') return false;
      ++part;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;
      if (part > 63 || part == 0) return false;
      part = 0;
    } else {
      return false;
    }
    last = c;
  }
  // The last label has no dot after it to trigger the checks in the loop, so its length and ending
  // are tested here.
  if (last == '-' || part > 63) return false;
  return letter;
}

}  // namespace

std::string SerializeResponseObject(const ResponseObject& r) {
  Json j = Json::object();
  j["success"] = r.success;
  j["code"] = r.code;
  j["msg"] = r.msg;
  // Tests presence, not content: data holding a JSON null is still written as "data": null.
  if (r.data.has_value()) j["data"] = *r.data;
  // Texts that are not valid UTF-8 (a stored name cut mid-character) are passed on with the
  // broken bytes replaced rather than failing the answer.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string GetMessage(const Context& c, std::string_view key) {
  return i18n::GetMessage(c.localizer(), key);
}

void Handler::writeResponse(Context& c, bool success, std::string_view code, std::string msg,
                            std::optional<Json> data) const {
  // The message is written as given; translating it is up to the callers.
  ResponseObject r{success, std::string(code), std::move(msg), std::move(data)};
  Response& res = c.response();
  res.mutable_body().clear();
  res.SetStatus(200);
  res.SetHeader("Content-Type", kJsonContentType);
  res.Write(SerializeResponseObject(r));
}

void Handler::WriteSuccessResponse(Context& c) const {
  writeResponse(c, true, codes::ResSuccess.Code, GetMessage(c, codes::ResSuccess.Msg),
                std::nullopt);
}

void Handler::WriteSuccessResponse(Context& c, Json data) const {
  writeResponse(c, true, codes::ResSuccess.Code, GetMessage(c, codes::ResSuccess.Msg),
                std::move(data));
}

void Handler::WriteErrorResponse(Context& c, const codes::ResultCodeEnum& code) const {
  writeResponse(c, false, code.Code, GetMessage(c, code.Msg), std::nullopt);
}

void Handler::WriteErrorResponse(Context& c, const absl::Status& failure) const {
  WriteErrorResponse(c, codes::AnswerCode(failure));
}

void Handler::WriteErrorResponseWithCode(Context& c, std::string_view code,
                                         std::string_view msg) const {
  writeResponse(c, false, code, std::string(msg), std::nullopt);
}

std::pair<std::string, bool> Handler::Uid(const Context& c) const {
  std::optional<std::string_view> uid = c.Get(kUidKey);
  // A stored but empty id gives {"", true}, so callers must test the flag rather than the text.
  if (!uid) return {"", false};
  return {std::string(*uid), true};
}

void Handler::SetCookie(Context& c, std::string_view name, std::string_view value, int max_age,
                        std::string_view path, std::string_view domain, bool secure,
                        bool http_only) const {
  // The caller gets no sign of a refused name: the response simply carries no such cookie.
  if (!ValidCookieName(name)) return;
  std::string cookie = std::string(name) + "=" + QueryEscape(value);
  if (!path.empty()) cookie += "; Path=" + SanitizePath(path);
  // The emptiness test also guards the front() call below. A leading dot passes the check but is
  // not written: ".example.com" gives "Domain=example.com".
  if (!domain.empty() && ValidCookieDomain(domain)) {
    cookie += "; Domain=" + std::string(domain.front() == '.' ? domain.substr(1) : domain);
  }
  if (max_age > 0) {
    cookie += "; Max-Age=" + std::to_string(max_age);
  } else if (max_age < 0) {
    cookie += "; Max-Age=0";
  }
  if (http_only) cookie += "; HttpOnly";
  if (secure) cookie += "; Secure";
  cookie += "; SameSite=None";
  c.response().AddHeader("Set-Cookie", cookie);
}

// Browsers identify a cookie by name, domain and path together, so pass the same path and domain
// it was set with, or the stored one stays.
void Handler::DeleteCookie(Context& c, std::string_view name, std::string_view path,
                           std::string_view domain, bool secure, bool http_only) const {
  SetCookie(c, name, "", -1, path, domain, secure, http_only);
}

}  // namespace kavrel::http

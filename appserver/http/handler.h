// The response envelope and the `Handler` base that every route handler type derives from.
//
//   class SaveTaskHandler : public http::Handler {
//    public:
//     void SaveTask(http::Context& c) const {
//       ...
//       if (!r.ok()) return WriteErrorResponse(c, r.status());
//       WriteSuccessResponse(c, ToJson(r.value()));
//     }
//   };
//
// Envelope (HTTP status 200, "application/json; charset=utf-8"), keys in this order:
//   {"success": bool, "code": "1001", "msg": text in the request's language, "data": any}
// "data" is left out when there is none. An envelope replaces the body written before it (headers
// such as cookies stay).
//
// Thread-safety: Handler holds no state; one handler object serves all requests at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "appserver/biz/codes/codes.h"
#include "appserver/http/context.h"
#include "nlohmann/json.hpp"

namespace kavrel::http {

// Data of an envelope, keys kept in the order they were added.
using Json = nlohmann::ordered_json;

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

// `ResponseObject`.
struct ResponseObject {
  bool success = false;
  std::string code;
  std::string msg;
  std::optional<Json> data;
};
// The envelope's JSON text.
std::string SerializeResponseObject(const ResponseObject& r);

class Handler {
 public:
  // {"success": true, "code": "1001", "msg": GetMessage("ResSuccess")}, with data when given.
  void WriteSuccessResponse(Context& c) const;
  void WriteSuccessResponse(Context& c, Json data) const;
  // The record's code with its message key translated.
  void WriteErrorResponse(Context& c, const codes::ResultCodeEnum& code) const;
  // The code a failure answers (codes::AnswerCode, answer.h): the one it carries, else the one
  // of its kind, else 2001. REQUIRES: !failure.ok().
  void WriteErrorResponse(Context& c, const absl::Status& failure) const;
  // A code with a message the caller already translated.
  void WriteErrorResponseWithCode(Context& c, std::string_view code, std::string_view msg) const;

  // The user id that the authentication step stored ("" when absent) and whether it was there.
  std::pair<std::string, bool> Uid(const Context& c) const;

  // Adds a "Set-Cookie" header (RFC 6265 form, always "SameSite=None"; a negative max age is
  // written as "Max-Age=0", 0 writes none). A name or value that a cookie cannot carry is
  // dropped with the cookie, and a domain that is not a valid cookie domain is left out.
  void SetCookie(Context& c, std::string_view name, std::string_view value, int max_age,
                 std::string_view path, std::string_view domain, bool secure,
                 bool http_only) const;
  // SetCookie with an empty value and max age -1.
  void DeleteCookie(Context& c, std::string_view name, std::string_view path,
                    std::string_view domain, bool secure, bool http_only) const;

 protected:
  void writeResponse(Context& c, bool success, std::string_view code, std::string msg,
                     std::optional<Json> data) const;
};

// The message of `key` in the request's language (the key itself without a localizer).
std::string GetMessage(const Context& c, std::string_view key);

}  // namespace kavrel::http

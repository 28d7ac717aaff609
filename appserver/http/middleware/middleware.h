// The middleware of `web`, in the order every request meets them:
//
//   router.Use({I18nMiddleware, Recovery(PanicHandler), ReplaceImageHost});
//   router.POST("/api/...", {AuthMiddleware(false), handler});
//
// I18nMiddleware   picks the request's language (form value "lang", header Kavrel-Language, else
//                  Accept-Language) and stores the localizer; never answers.
// Recovery         runs the rest of the chain and turns any exception escaping it into the 2001
//                  envelope of PanicHandler, which replaces everything written so far.
// ReplaceImageHost after the rest of the chain, shortens file-store addresses in a JSON answer
//                  ("http://<host>/.../nativefile/" or ".../nativeimage/" -> "/nativefile/"). Only
//                  JSON answers are touched, and a match never crosses a quote, whitespace or
//                  another "http://", so texts that merely contain "http://" stay intact.
// AuthMiddleware   gives the request the fixed identity of this edition (settings below).
//
// Settings (given to InitAuth; configs::WebAuthSettings has the defaults):
//   web.auth.uid          the fixed user id
//   web.auth.phoneNumber  that user's phone number
//
// Thread-safety: the steps keep no state between requests; InitAuth runs during start-up.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "appserver/http/context.h"

namespace kavrel::configs {
struct WebAuthSettings;
}  // namespace kavrel::configs

namespace kavrel::http {

void I18nMiddleware(Context& c);

// A failure that carries the framework's error record: an error text, a type and meta data.
class FrameworkError : public std::runtime_error {
 public:
  enum Type : uint64_t {
    kTypeBind = uint64_t{1} << 63,
    kTypeRender = uint64_t{1} << 62,
    kTypePrivate = 1,
    kTypePublic = 2,
  };
  FrameworkError(std::string error, uint64_t type, std::map<std::string, std::string> meta = {})
      : std::runtime_error(error), type_(type), meta_(std::move(meta)) {}
  uint64_t type() const { return type_; }
  const std::map<std::string, std::string>& meta() const { return meta_; }

 private:
  uint64_t type_;
  std::map<std::string, std::string> meta_;
};

// What an unexpected failure carried: the framework's record, or only a text.
struct Failure {
  const FrameworkError* framework_error = nullptr;
  std::string text;
};

// Logs the failure ("Panic occurred,%v, meta:%v , %v" or "Panic occurred,%v, %v" with the request
// URI), discards everything the request wrote and answers the 2001 envelope with the message the
// failure calls for, then aborts the chain.
void PanicHandler(Context& c, const Failure& failure);

using RecoveryFunc = void (*)(Context&, const Failure&);
HandlerFunc Recovery(RecoveryFunc handle);

void ReplaceImageHost(Context& c);

// Keeps the identity; before it runs the defaults apply.
void InitAuth(const configs::WebAuthSettings& identity);
// The identity step; `flag` is accepted for the suspend route and changes nothing.
HandlerFunc AuthMiddleware(bool flag);

}  // namespace kavrel::http

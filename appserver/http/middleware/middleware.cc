/*
 * Request steps that wrap the route handlers, with the request's Context carrying what they share.
 * Recovery knows nothing of the answer: it turns whatever was thrown into a Failure and passes it
 * to the function it was given, such as PanicHandler, which rebuilds the response.
 * ReplaceImageHost works on the way back, so an exception thrown further down the chain skips its
 * rewrite. The identity is the one piece of process-wide state that is set from outside, through
 * InitAuth, and AuthMiddleware reads it per request.
 */
#include "appserver/http/middleware/middleware.h"

#include <atomic>
#include <exception>
#include <memory>
#include <utility>

#include "appserver/http/handler.h"
#include "appserver/internal/log/log.h"
#include "appserver/internal/translation/translation.h"
#include "appserver/pkg/configs/settings.h"
#include "appserver/pkg/tools/tools.h"

namespace kavrel::http {
namespace {

// Allocated once and never deleted, so the reference also stays valid while other statics are
// destroyed at exit. Until InitAuth assigns to it, it holds the defaults of WebAuthSettings.
configs::WebAuthSettings& CurrentIdentity() {
  static auto* identity = new configs::WebAuthSettings();
  return *identity;
}

const Handler& Writer() {
  static const Handler handler;
  return handler;
}

}  // namespace

void I18nMiddleware(Context& c) {
  const Request& r = c.request();
  std::string lang = r.FormValue("lang");
  std::string_view kavrel_language = r.Header("Kavrel-Language");
  std::string_view accept_language = r.Header("Accept-Language");
  if (lang.empty() && kavrel_language.empty() && accept_language.empty()) {
    // Most probes and scripts state no language: they share one localizer (made anew when the
    // message bundle was replaced, which only tests do).
    struct Shared {
      const translation::I18nBundle* bundle;
      std::shared_ptr<const translation::Localizer> localizer;
    };
    static std::atomic<std::shared_ptr<const Shared>> cache;
    std::shared_ptr<const Shared> shared = cache.load();
    // The bundle is compared by address. Two threads that both find the cache empty or stale each
    // build a localizer and use their own; the later store wins.
    if (!shared || shared->bundle != &translation::Bundle()) {
      shared = std::make_shared<const Shared>(
          Shared{&translation::Bundle(), translation::NewRequestLocalizer("", "", "")});
      cache.store(shared);
    }
    c.SetLocalizer(shared->localizer);
    return;
  }
  c.SetLocalizer(translation::NewRequestLocalizer(lang, kavrel_language, accept_language));
}

void PanicHandler(Context& c, const Failure& failure) {
  std::string message;
  // The record is matched on its exact type value, so kTypeRender or a combination of bits gets
  // the general message. Only kTypePublic shows the exception's own text to the client.
  if (failure.framework_error != nullptr) {
    const FrameworkError& e = *failure.framework_error;
    switch (e.type()) {
      case FrameworkError::kTypePrivate:
        message = GetMessage(c, i18n::kPanicErrorTypePrivate);
        break;
      case FrameworkError::kTypePublic:
        message = e.what();
        break;
      case FrameworkError::kTypeBind:
        message = GetMessage(c, i18n::kPanicErrorTypeBind);
        break;
      default:
        message = GetMessage(c, i18n::kResFail);
        break;
    }
    std::map<std::string, std::string> details = e.meta();
    // Works on a copy of the meta data; a meta entry already named "error" is overwritten by the
    // exception's text.
    details["error"] = e.what();
    log::Errorf("Panic occurred,%v, meta:%v , %v", c.request().target(), details, failure.text);
  } else {
    message = GetMessage(c, i18n::kResFail);
    log::Errorf("Panic occurred,%v, %v", c.request().target(), failure.text);
  }
  // The envelope is the whole answer: nothing the failed request wrote survives.
  c.response().Reset();
  Writer().WriteErrorResponseWithCode(c, codes::ResFail.Code, message);
  c.Abort();
}

HandlerFunc Recovery(RecoveryFunc handle) {
  return [handle](Context& c) {
    try {
      // FrameworkError derives from std::exception, so its handler has to come first or the type
      // and meta data would be lost. The Failure points at the caught exception and is valid only
      // during the call of handle.
      c.Next();
    } catch (const FrameworkError& e) {
      handle(c, Failure{&e, e.what()});
    } catch (const std::exception& e) {
      handle(c, Failure{nullptr, e.what()});
    } catch (...) {
      handle(c, Failure{nullptr, "unknown failure"});
    }
  };
}

void ReplaceImageHost(Context& c) {
  c.Next();
  Response& res = c.response();
  if (res.body().empty() || c.request().path() == "/api/uploadMask") return;
  // Only JSON answers carry addresses meant for the page; files and texts pass unchanged.
  std::string_view type = res.Header("Content-Type");
  if (type.substr(0, 16) != "application/json") return;
  bool replaced = false;
  std::string rewritten = tools::ReplaceNativeAddresses(res.body(), &replaced);
  // The body is assigned only when something matched; otherwise the answer keeps its original
  // bytes.
  if (replaced) res.mutable_body() = std::move(rewritten);
}

// A plain assignment without a lock, so it has to finish before requests are served.
void InitAuth(const configs::WebAuthSettings& identity) { CurrentIdentity() = identity; }

HandlerFunc AuthMiddleware(bool /*flag*/) {
  return [](Context& c) {
    // Read when the request runs, not when the route is registered, so routes built before
    // InitAuth still see its values. Set replaces a uid that an earlier step stored.
    const configs::WebAuthSettings& id = CurrentIdentity();
    c.Set(kUidKey, id.uid);
    c.Set(kPhoneNumberKey, id.phone_number);
  };
}

}  // namespace kavrel::http

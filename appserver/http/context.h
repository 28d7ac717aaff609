// The context of one request as it runs through its chain: the request, the response being
// built, the values that middleware leave for later steps, and the chain position.
//
//   void Auth(http::Context& c) {
//     c.Set(http::kUidKey, "64674672e2557c553803d519");
//     c.Next();                          // optional: the chain goes on after this step anyway
//   }
//
// Chain semantics: steps run in order; a step may call Next() to run the rest of the chain
// inside it (to act before and after it), or simply return, after which the next step runs.
// Abort() stops the chain: no later step runs.
//
// Thread-safety: a Context belongs to the one thread that serves its request.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appserver/http/request.h"
#include "appserver/internal/translation/translation.h"

namespace kavrel::http {

class Context;
// One step of a chain: a middleware or a route's handler.
using HandlerFunc = std::function<void(Context&)>;
using HandlersChain = std::vector<HandlerFunc>;

// Request-context keys.
inline constexpr std::string_view kUidKey = "uid";
inline constexpr std::string_view kPhoneNumberKey = "phoneNumber";
inline constexpr std::string_view kEmailKey = "email";

class Context {
 public:
  explicit Context(Request request) : request_(std::move(request)) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const Request& request() const { return request_; }
  Response& response() { return response_; }
  const Response& response() const { return response_; }

  // Runs the remaining steps of the chain.
  void Next();
  // No later step runs (steps already running finish).
  void Abort() { index_ = kAborted; }
  bool IsAborted() const { return index_ == kAborted; }

  // Text values of the request context; Set replaces an earlier value.
  void Set(std::string_view key, std::string value);
  std::optional<std::string_view> Get(std::string_view key) const;
  // The request's localizer (set by the language middleware); null before it ran.
  void SetLocalizer(std::shared_ptr<const translation::Localizer> localizer) {
    localizer_ = std::move(localizer);
  }
  const translation::Localizer* localizer() const { return localizer_.get(); }

  // Starts the chain `chain` (the router's work).
  void Run(const HandlersChain* chain);

 private:
  static constexpr size_t kAborted = static_cast<size_t>(-1) / 2;

  Request request_;
  Response response_;
  std::map<std::string, std::string, std::less<>> values_;
  std::shared_ptr<const translation::Localizer> localizer_;
  const HandlersChain* chain_ = nullptr;
  size_t index_ = 0;
};

}  // namespace kavrel::http

// The prompt-rewrite client: sends a complete web UI parameters object, with the user's own
// description of the wanted picture in it, to the outside rewrite service, which answers with
// rewritten generation parameters.
//
//   KAVREL_ASSIGN_OR_RETURN(std::optional<nlohmann::json> rewritten,
//                           sd::ParamsRewriteService().TextDescriptionParamsRewrite(payload, ctx));
//
// One exchange: POST "<base>/subject" (the base URL followed by "/subject", nothing trimmed) with
// the parameters as JSON; a 200 answer {"status": "success", "data": {...}} (member names matched
// without regard to case) gives the data object, or nullopt when it has none. Any other status
// text, another HTTP status, an answer that is not such a JSON object, or no answer at all (30 s
// for the whole exchange, refused, cancelled) is an error, logged with the texts below. There is
// no retry.
//
// At most two exchanges of the process send at a time: a slot of the service's latch is taken
// before sending (waiting, or giving up with the context's error when `ctx` ends first) and freed
// as soon as the answer's headers arrive or the exchange fails, so reading an answer holds none.
//
// Thread-safety: the service is set up once and only read afterwards; any number of threads may
// call it at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "appserver/pkg/concurrency/latch.h"
#include "base/context.h"
#include "nlohmann/json.hpp"

namespace kavrel::sd {

// `paramsRewriteService`.
class ParamsRewriteServiceImpl {
 public:
  struct Options {
    std::string base_url;  // `textDescription.apiServer`
    int64_t concurrency = 2;
    std::chrono::milliseconds timeout{30000};
  };

  explicit ParamsRewriteServiceImpl(Options options);

  // paramsRewrite with the URL "<base>/subject".
  absl::StatusOr<std::optional<nlohmann::json>> TextDescriptionParamsRewrite(
      const nlohmann::json& params, const ContextPtr& ctx) const;

  // `paramsRewrite`: one exchange with `url`.
  absl::StatusOr<std::optional<nlohmann::json>> ParamsRewrite(const nlohmann::json& params,
                                                              const std::string& url,
                                                              const ContextPtr& ctx) const;

  const std::string& base_url() const { return options_.base_url; }
  concurrency::ConcurrencyLatch& latch() const { return *latch_; }

 private:
  Options options_;
  std::unique_ptr<concurrency::ConcurrencyLatch> latch_;
};

// The package-level instance `ParamsRewriteService`, made on first use with the base URL
// `textDescription.apiServer` of the process's settings (configs::Loaded()).
const ParamsRewriteServiceImpl& ParamsRewriteService();

// Replaces the instance; for tests only, before any thread uses it.
void SetParamsRewriteServiceForTest(std::unique_ptr<ParamsRewriteServiceImpl> service);

}  // namespace kavrel::sd

/*
 * Picks the answer for a failure in two stages: a code already attached to the status wins, and
 * only without one is the failure tested against a table of predicates. AnswerCode and
 * WithFallback go through the same two stages, so they agree on which failures are already
 * decided. No state is kept between calls.
 */
#include "appserver/biz/codes/answer.h"

#include <optional>
#include <string_view>

#include "appserver/pkg/agent/agent_task_service.h"
#include "appserver/pkg/mongodb/driver/errors.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/power/power.h"

namespace kavrel::codes {
namespace {

struct Kind {
  std::string_view name;
  bool (*matches)(const absl::Status&);
  ResultCodeEnum answer;
};

// The first match in table order wins, so a narrower predicate must stand before a wider one.
constexpr Kind kKinds[] = {
    {"short power balance", power::IsInsufficientBalance, ResInsufficientPowerError},
    {"no such document", mongodb::IsNoDocuments, NoTask()},
    {"document too large", mongo::IsDocumentTooLarge,
     WithKey(ResParamError, i18n::kResTaskParamsTooLarge)},
    {"task at its run limit", agent::IsTaskRunLimit,
     WithKey(ResFail, i18n::kResExceedTaskExecLimit)},
};

std::optional<ResultCodeEnum> KindAnswer(const absl::Status& failure) {
  for (const Kind& kind : kKinds) {
    if (kind.matches(failure)) return kind.answer;
  }
  return std::nullopt;
}

}  // namespace

ResultCodeEnum AnswerCode(const absl::Status& failure) {
  if (failure.ok()) return ResSuccess;
  if (std::optional<ResultCodeEnum> carried = CarriedCode(failure)) return *carried;
  return KindAnswer(failure).value_or(ResFail);
}

absl::Status WithFallback(absl::Status failure, const ResultCodeEnum& otherwise) {
  if (CarriedCode(failure).has_value() || KindAnswer(failure).has_value()) return failure;
  // WithCode makes an error even of an OK status, so pass failures only.
  return WithCode(std::move(failure), otherwise);
}

}  // namespace kavrel::codes

#include "appserver/biz/codes/codes.h"

#include <string>

#include "absl/strings/cord.h"

namespace kavrel::codes {
namespace {

constexpr char kCodeUrl[] = "kavrel/answer-code";

// "<code> <key>": readable in Status::ToString(), and read back into the process-wide texts so
// that a record's string_views never point into a payload.
std::string Encode(const ResultCodeEnum& code) {
  return std::string(code.Code) + " " + std::string(code.Msg);
}

}  // namespace

absl::Status Error(const ResultCodeEnum& code) {
  return WithCode(absl::FailedPreconditionError(Encode(code)), code);
}

absl::Status WithCode(absl::Status cause, const ResultCodeEnum& code) {
  if (cause.ok()) return Error(code);
  cause.SetPayload(kCodeUrl, absl::Cord(Encode(code)));
  return cause;
}

std::optional<ResultCodeEnum> CarriedCode(const absl::Status& status) {
  auto payload = status.GetPayload(kCodeUrl);  // absl::optional in this Abseil
  if (!payload.has_value()) return std::nullopt;
  const std::string text(*payload);
  const size_t blank = text.find(' ');
  if (blank == std::string::npos) return std::nullopt;
  const std::string_view code = std::string_view(text).substr(0, blank);
  const std::string_view key = std::string_view(text).substr(blank + 1);
  std::optional<ResultCodeEnum> found;
  for (const ResultCodeEnum& record : kStaticRecords) {
    if (record.Code == code) found = record;
  }
  if (!found.has_value()) return std::nullopt;
  for (i18n::ReturnMessageKey known : i18n::kAllMessageKeys) {
    if (known == key) return WithKey(*found, known);
  }
  return std::nullopt;
}

}  // namespace kavrel::codes

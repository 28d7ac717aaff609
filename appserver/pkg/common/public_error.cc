/*
 * Marks a status as fit for users by attaching payloads to it: one holds the shown text, a second
 * the optional details as JSON text. The presence of the text payload alone makes a status public,
 * and the readers fetch both back by the same keys.
 */
#include "appserver/pkg/common/public_error.h"

#include "absl/strings/cord.h"

namespace kavrel::common {
namespace {

constexpr char kTextUrl[] = "kavrel/public-error";
constexpr char kDetailsUrl[] = "kavrel/public-error-details";

}  // namespace

absl::Status AsPublicError(absl::Status cause, std::string_view text,
                           const std::optional<nlohmann::json>& details) {
  // An OK status ignores SetPayload, so it is first turned into an error; otherwise the text would
  // be lost.
  if (cause.ok()) cause = absl::UnknownError(std::string(text));
  cause.SetPayload(kTextUrl, absl::Cord(std::string(text)));
  if (details.has_value()) cause.SetPayload(kDetailsUrl, absl::Cord(details->dump()));
  return cause;
}

absl::Status PublicError(std::string_view text, const std::optional<nlohmann::json>& details) {
  return AsPublicError(absl::FailedPreconditionError(std::string(text)), text, details);
}

bool IsPublicError(const absl::Status& status) {
  return status.GetPayload(kTextUrl).has_value();
}

std::string PublicText(const absl::Status& status) {
  auto text = status.GetPayload(kTextUrl);
  return text ? std::string(*text) : std::string();
}

std::optional<nlohmann::json> PublicDetails(const absl::Status& status) {
  auto details = status.GetPayload(kDetailsUrl);
  if (!details) return std::nullopt;
  // With exceptions turned off, malformed text yields a discarded value, which is reported as no
  // details.
  nlohmann::json parsed = nlohmann::json::parse(std::string(*details), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

}  // namespace kavrel::common

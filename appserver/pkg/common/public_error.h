// Public errors: failures whose text is fit to show to users ("图片不符合要求"), possibly with a
// JSON object of details. They are ordinary absl::Status values carrying a payload, so they pass
// through every layer (and through transactions) unchanged; a caller wrapping one keeps the
// payload when it copies the Status.
//
//   return common::PublicError("图片不符合要求", nlohmann::json{{"minSize", 512}});
//   ...
//   std::string shown = common::IsPublicError(err) ? common::PublicText(err) : "系统错误";
//
// Thread-safe: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "nlohmann/json.hpp"

namespace kavrel::common {

// A public error with `text` as both its message and its public text.
absl::Status PublicError(std::string_view text,
                         const std::optional<nlohmann::json>& details = std::nullopt);
// Marks `cause` as public with `text` shown to users; the cause's code and message stay.
absl::Status AsPublicError(absl::Status cause, std::string_view text,
                           const std::optional<nlohmann::json>& details = std::nullopt);

bool IsPublicError(const absl::Status& status);
// The public text; empty when `status` is not public.
std::string PublicText(const absl::Status& status);
// The details, when the public error has any.
std::optional<nlohmann::json> PublicDetails(const absl::Status& status);

}  // namespace kavrel::common

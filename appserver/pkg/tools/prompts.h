// Wildcard groups in prompts: "a {red|blue} car" stands for "a red car" and "a blue car".
//
//   absl::StatusOr<std::vector<std::string>> prompts = kavrel::tools::GeneratePrompts(prompt);
//
// Rules: the first "{" and the first "}" of the prompt delimit a group when the "}" comes after the
// "{"; its inner text splits at every "|" into options, taken as they are (empty options count).
// Each option in turn replaces the group and the result is expanded again; expansions come in the
// order of the options, leftmost group varying slowest, and identical expansions are kept. Groups
// do not nest: the first "}" always closes the first "{". A prompt without a group is its own
// only expansion; an absent prompt has none.
//
// The number of expansions is the product of the groups' option counts, so it is counted (with
// overflow checks) before anything is built, and a prompt with more than kMaxGeneratedPrompts
// expansions, or with more than kMaxPromptGroups groups in one expansion, is refused with
// InvalidArgument.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace kavrel::tools {

inline constexpr uint64_t kMaxGeneratedPrompts = 1000;
// Groups resolved along one expansion; bounds the work per expansion and the recursion depth.
inline constexpr int kMaxPromptGroups = 256;

// The number of expansions of `prompt`, or InvalidArgument when it exceeds the limits above.
absl::StatusOr<uint64_t> CountGeneratedPrompts(std::string_view prompt);

// Every expansion of `prompt` in order; an empty list for an absent prompt.
absl::StatusOr<std::vector<std::string>> GeneratePrompts(const std::optional<std::string>& prompt);

}  // namespace kavrel::tools

/*
 * Expands the wildcard groups of a prompt into a list of finished prompts. FirstGroup finds the
 * leftmost group, Options splits its inner text, and Count and Expand each recurse on what is left
 * after an option is picked. GeneratePrompts has to run Count before Expand, because Expand checks
 * no limits itself: a successful Count bounds both the number of results and the recursion depth.
 */
#include "appserver/pkg/tools/prompts.h"

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"

namespace kavrel::tools {
namespace {

struct Group {
  size_t open;
  size_t close;
};

std::optional<Group> FirstGroup(std::string_view prompt) {
  size_t open = prompt.find('{');
  size_t close = prompt.find('}');
  // Only the first brace of each kind is looked at, so an early "}" switches off later groups:
  // "x}{a|b}" has its close at 1 and its open at 2 and stays whole.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  return Group{open, close};
}

std::vector<std::string_view> Options(std::string_view prompt, const Group& g) {
  // The options are views into prompt, which must outlive them. One more option than bars comes
  // out, so "{}" still gives one, the empty text.
  std::string_view inner = prompt.substr(g.open + 1, g.close - g.open - 1);
  std::vector<std::string_view> options;
  size_t start = 0;
  while (true) {
    size_t bar = inner.find('|', start);
    if (bar == std::string_view::npos) {
      options.push_back(inner.substr(start));
      break;
    }
    options.push_back(inner.substr(start, bar - start));
    start = bar + 1;
  }
  return options;
}

absl::Status TooMany() {
  return absl::InvalidArgumentError(absl::StrCat("prompt expands to more than ",
                                                 kMaxGeneratedPrompts, " variants"));
}

// Counts expansions, stopping as soon as the count passes the limit. The text before a group
// never holds a brace, so an option without "{" leaves the rest of the expansion to the text
// after the group alone: those options share one count of that suffix.
absl::StatusOr<uint64_t> Count(std::string_view prompt, int depth) {
  std::optional<Group> g = FirstGroup(prompt);
  if (!g) return 1;
  // Tested once a group is found, so 256 groups along one expansion pass and the next one fails.
  if (depth >= kMaxPromptGroups) {
    return absl::InvalidArgumentError(
        absl::StrCat("prompt has more than ", kMaxPromptGroups, " groups in one expansion"));
  }
  std::string_view suffix = prompt.substr(g->close + 1);
  std::optional<uint64_t> plain_count;
  uint64_t total = 0;
  for (std::string_view option : Options(prompt, *g)) {
    uint64_t n = 0;
    if (option.find('{') == std::string_view::npos) {
      if (!plain_count) {
        absl::StatusOr<uint64_t> c = Count(suffix, depth + 1);
        if (!c.ok()) return c.status();
        plain_count = *c;
      }
      n = *plain_count;
    } else {
      // The option's open brace can pair with a "}" in the suffix. "{x{|y} z|w}" first gives "x{
      // z|w}", which counts 2, then "y z|w}", which counts 1.
      std::string next = std::string(option) + std::string(suffix);
      absl::StatusOr<uint64_t> c = Count(next, depth + 1);
      if (!c.ok()) return c.status();
      n = *c;
    }
    // Both terms stay at or below the limit here, so the sum cannot overflow.
    total += n;
    if (total > kMaxGeneratedPrompts) return TooMany();
  }
  return total;
}

void Expand(const std::string& prompt, std::vector<std::string>* out) {
  std::optional<Group> g = FirstGroup(prompt);
  if (!g) {
    out->push_back(prompt);
    return;
  }
  std::string_view view(prompt);
  std::string_view before = view.substr(0, g->open);
  std::string_view after = view.substr(g->close + 1);
  for (std::string_view option : Options(view, *g)) {
    std::string next;
    next.reserve(before.size() + option.size() + after.size());
    next.append(before).append(option).append(after);
    Expand(next, out);
  }
}

}  // namespace

absl::StatusOr<uint64_t> CountGeneratedPrompts(std::string_view prompt) { return Count(prompt, 0); }

absl::StatusOr<std::vector<std::string>> GeneratePrompts(const std::optional<std::string>& prompt) {
  std::vector<std::string> out;
  if (!prompt.has_value()) return out;
  absl::StatusOr<uint64_t> count = Count(*prompt, 0);
  if (!count.ok()) return count.status();
  out.reserve(*count);
  Expand(*prompt, &out);
  return out;
}

}  // namespace kavrel::tools

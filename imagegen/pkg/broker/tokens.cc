/*
 * Loads the token table from YAML and authorizes gRPC calls from their metadata. CheckAttach
 * compares the caller's token with a single attach token, while EnterSdApi looks it up in the
 * table, counts the call against that entry's limit and hands back a TokenLease. The caller must
 * keep the lease for as long as the call should count, since its destructor calls Exit. A missing
 * token and an unknown one get the same status; only the log tells them apart.
 */
#include "imagegen/pkg/broker/tokens.h"

#include <charconv>
#include <set>

#include <grpcpp/support/string_ref.h>
#include <openssl/crypto.h>

#include "absl/strings/str_cat.h"
#include "absl/strings/match.h"
#include "imagegen/pkg/broker/config.h"
#include "imagegen/pkg/broker/text.h"
#include "imagegen/pkg/log/log.h"

namespace imagegen::broker {
namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";

}  // namespace

// Counts the call first and checks afterwards, so racing callers each see a different count. With
// a limit of 2, the third concurrent call gets 3 and is refused, but its increment stays: the
// caller owes an Exit after a refusal too.
absl::StatusOr<int32_t> Token::TryEnter() {
  const int32_t count = current_concurrent_.fetch_add(1) + 1;
  if (concurrency_ > 0 && count > concurrency_) {
    return absl::ResourceExhaustedError(ToAbsl(kRateLimited));
  }
  return count;
}

// An absent or null node gives an empty table, and the first bad entry fails the whole load.
// Errors identify an entry by its position, counted from 1, and its desc, so the token value stays
// out of them.
absl::StatusOr<TokenTable> LoadTokenTable(const YAML::Node& node) {
  TokenTable table;
  if (!node.IsDefined() || node.IsNull()) {
    return table;
  }
  if (!node.IsSequence()) {
    return absl::InvalidArgumentError("token table: `tokens` is not a list");
  }
  std::set<std::string> seen;
  int position = 0;
  for (const YAML::Node& entry : node) {
    ++position;
    if (!entry.IsMap()) {
      return absl::InvalidArgumentError(
          absl::StrCat("token table: entry ", position, " is not a map"));
    }
    YAML::Node value = FindKey(entry, "value");
    YAML::Node desc_node = FindKey(entry, "desc");
    const std::string desc = desc_node.IsScalar() ? desc_node.Scalar() : "";
    const std::string name = absl::StrCat("entry ", position, " (desc \"", desc, "\")");
    if (!value.IsScalar() || value.Scalar().empty()) {
      return absl::InvalidArgumentError(absl::StrCat("token table: ", name, " has no value"));
    }
    if (!seen.insert(value.Scalar()).second) {
      return absl::InvalidArgumentError(
          absl::StrCat("token table: ", name, " repeats the value of an earlier entry"));
    }
    int64_t concurrency = 0;
    YAML::Node concurrency_node = FindKey(entry, "concurrency");
    // An absent or null concurrency stays 0, which TryEnter treats as no limit.
    if (concurrency_node.IsDefined() && !concurrency_node.IsNull()) {
      const std::string text = concurrency_node.IsScalar() ? concurrency_node.Scalar() : "";
      // from_chars stops at the first character it can't use, so "10x" parses as 10 and only the
      // check on end rejects it.
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), concurrency);
      if (!concurrency_node.IsScalar() || ec != std::errc() ||
          end != text.data() + text.size()) {
        return absl::InvalidArgumentError(
            absl::StrCat("token table: ", name, " has a concurrency that is not an integer"));
      }
    }
    // The limit is held in 8 bits; a larger value would wrap (200 -> -56, i.e. no limit).
    if (concurrency < INT8_MIN || concurrency > INT8_MAX) {
      return absl::InvalidArgumentError(absl::StrCat(
          "token table: ", name, " has concurrency ", concurrency,
          ", outside the supported range -128..127 (0 or below means no limit)"));
    }
    table.push_back(std::make_unique<Token>(value.Scalar(), static_cast<int8_t>(concurrency),
                                            desc));
  }
  return table;
}

std::optional<std::string> GetRequestToken(
    const std::multimap<grpc::string_ref, grpc::string_ref>& metadata) {
  auto it = metadata.find("authorization");
  if (it == metadata.end()) {
    return std::nullopt;
  }
  std::string_view value(it->second.data(), it->second.size());
  // "Bearer abc" and a plain "abc" both yield "abc"; the prefix match is case-sensitive.
  if (absl::StartsWith(ToAbsl(value), ToAbsl(kBearerPrefix))) {
    value.remove_prefix(kBearerPrefix.size());
  }
  if (value.empty()) {
    return std::nullopt;  // a bare "Bearer " presents no token at all
  }
  return std::string(value);
}

// Gives up the token already held before taking the other's, and nulls the source so that Exit
// runs once per lease. Without the self-check, assigning a lease to itself would call Exit and
// still keep the token.
TokenLease& TokenLease::operator=(TokenLease&& other) noexcept {
  if (this != &other) {
    if (token_ != nullptr) {
      token_->Exit();
    }
    token_ = std::exchange(other.token_, nullptr);
  }
  return *this;
}

TokenLease::~TokenLease() {
  if (token_ != nullptr) {
    token_->Exit();
  }
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  // CRYPTO_memcmp takes time that depends on the length and not on where the bytes differ; it
  // needs equal sizes, hence the check above.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Returns null when nothing matches. The pointer refers to an entry owned by table_, so a lease
// made from it must not outlive that entry.
Token* TokenChecker::GetToken(std::string_view token) const {
  // Every entry is compared, with no early exit, so the time does not tell which entry matched.
  Token* found = nullptr;
  for (const auto& entry : table_) {
    if (ConstantTimeEquals(entry->value(), token)) {
      found = entry.get();
    }
  }
  return found;
}

absl::Status TokenChecker::CheckAttach(
    const std::multimap<grpc::string_ref, grpc::string_ref>& metadata) const {
  std::optional<std::string> token = GetRequestToken(metadata);
  if (!token.has_value()) {
    ILOG_WARN("Verify attach token failed, request token is empty");
    return absl::UnauthenticatedError(ToAbsl(kInvalidToken));
  }
  // An empty attach_token_ refuses every attach instead of letting callers in.
  if (attach_token_.empty() || !ConstantTimeEquals(*token, attach_token_)) {
    ILOG_WARN("Verify attach token failed, the presented token does not match");
    return absl::UnauthenticatedError(ToAbsl(kInvalidToken));
  }
  return absl::OkStatus();
}

absl::StatusOr<TokenLease> TokenChecker::EnterSdApi(
    const std::multimap<grpc::string_ref, grpc::string_ref>& metadata,
    std::string_view method) const {
  std::optional<std::string> token = GetRequestToken(metadata);
  if (!token.has_value()) {
    ILOG_WARN("Verify token failed, request token is empty");
    return absl::UnauthenticatedError(ToAbsl(kInvalidToken));
  }
  Token* entry = GetToken(*token);
  if (entry == nullptr) {
    ILOG_WARN("Verify token failed, the presented token is not in the token table");
    return absl::UnauthenticatedError(ToAbsl(kInvalidToken));
  }
  // The lease must exist before TryEnter: on a refusal its destructor calls Exit for the increment
  // that TryEnter left behind.
  TokenLease lease(entry);
  absl::StatusOr<int32_t> count = entry->TryEnter();
  if (!count.ok()) {
    ILOG_WARN("SdApi invoke failed, request token:{}, {}", entry->desc(), count.status());
    return count.status();
  }
  ILOG_INFO("Handling SdApi request:{}, token{}, token concurrent:{}", method, entry->desc(),
            *count);
  return lease;
}

}  // namespace imagegen::broker

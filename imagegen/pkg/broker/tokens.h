// Token checks: a sidecar's Attach must present the attach token, every SdApi call a token of the
// token table, which also caps how many calls of one token run at once.
//
// The table is a setting of the deployment (config key `tokens`, see config.h), loaded once at
// start and read-only afterwards; only the counts inside its entries change. Token values are
// secrets: they are compared in constant time and never written to a log line, where an entry's
// `desc` stands in for it.
//
//   auto table = LoadTokenTable(FindKey(root, "tokens"));   // refuses limits outside -128..127
//   TokenChecker checker(/*attach_token=*/flag, std::move(*table));
//   // in a handler, before anything else:
//   absl::StatusOr<TokenLease> lease = checker.EnterSdApi(context->client_metadata(), method);
//   if (!lease.ok()) { return Finish(ToGrpcStatus(lease.status())); }
//   // the lease holds the token's place until it is destroyed (the end of the whole call)
//
// Thread-safety: Token's counters are atomic; TokenChecker is immutable after construction and may
// be used from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "yaml-cpp/yaml.h"

namespace grpc {
class string_ref;
}

namespace imagegen::broker {

inline constexpr std::string_view kInvalidToken = "invalid token";
inline constexpr std::string_view kRateLimited = "rate limited";

class Token {
 public:
  Token(std::string value, int8_t concurrency, std::string desc)
      : value_(std::move(value)), concurrency_(concurrency), desc_(std::move(desc)) {}

  const std::string& value() const { return value_; }
  // The most calls that may run at once; 0 or below means no limit.
  int8_t concurrency() const { return concurrency_; }
  // Shown in log lines in place of the value.
  const std::string& desc() const { return desc_; }
  int32_t current_concurrent() const { return current_concurrent_.load(); }

  // Adds 1 and returns the new count; ResourceExhausted "rate limited" when a limit is set and the
  // new count is above it. The count is raised in both cases: Exit must follow either way.
  absl::StatusOr<int32_t> TryEnter();
  void Exit() { current_concurrent_.fetch_sub(1); }

 private:
  const std::string value_;
  const int8_t concurrency_;
  const std::string desc_;
  std::atomic<int32_t> current_concurrent_{0};
};

// Entries in configuration order.
using TokenTable = std::vector<std::unique_ptr<Token>>;

// Decodes the `tokens` value: a list of {value, concurrency, desc} (keys without regard to case).
// An undefined or null node is an empty table. A `concurrency` outside the signed 8-bit range,
// an empty or repeated value, or a malformed entry is refused, naming the entry by its position
// and desc, never by its value.
absl::StatusOr<TokenTable> LoadTokenTable(const YAML::Node& node);

// The first `authorization` value with a leading "Bearer " removed (exact text); a value without
// the prefix is used whole. None when there is no such entry, or when nothing is left (a bare
// "Bearer ", an empty value): the call presents no token.
std::optional<std::string> GetRequestToken(
    const std::multimap<grpc::string_ref, grpc::string_ref>& metadata);

// Holds one entered call of a token; Exit runs when the lease is destroyed.
class TokenLease {
 public:
  TokenLease() = default;
  explicit TokenLease(Token* token) : token_(token) {}
  TokenLease(TokenLease&& other) noexcept : token_(std::exchange(other.token_, nullptr)) {}
  TokenLease& operator=(TokenLease&& other) noexcept;
  TokenLease(const TokenLease&) = delete;
  TokenLease& operator=(const TokenLease&) = delete;
  ~TokenLease();

 private:
  Token* token_ = nullptr;
};

class TokenChecker {
 public:
  // An empty attach token matches no token.
  TokenChecker(std::string attach_token, TokenTable table)
      : attach_token_(std::move(attach_token)), table_(std::move(table)) {}

  // The entry whose value equals `token`, compared in constant time against every entry.
  Token* GetToken(std::string_view token) const;

  // The Attach check: OK, or Unauthenticated "invalid token" (with a warning line).
  absl::Status CheckAttach(
      const std::multimap<grpc::string_ref, grpc::string_ref>& metadata) const;

  // The SdApi check for the call `method` (full name, "/broker.SdApi/Load"): a lease that holds the
  // token's place, or Unauthenticated "invalid token" / ResourceExhausted "rate limited" (with a
  // warning line; the refused call leaves the count as it found it).
  absl::StatusOr<TokenLease> EnterSdApi(
      const std::multimap<grpc::string_ref, grpc::string_ref>& metadata,
      std::string_view method) const;

 private:
  const std::string attach_token_;
  const TokenTable table_;
};

// Equal length and equal bytes, in time that depends only on the lengths.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace imagegen::broker

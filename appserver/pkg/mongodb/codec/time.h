// `Time`: the instant type of every stored document. BSON keeps milliseconds since the Unix epoch
// (UTC), so finer parts are dropped when a Time is made. The zero value is the first instant of
// year 1 (0001-01-01T00:00:00Z), which is what a document holds when a time was never set; it is
// distinct from the Unix epoch.
//
//   Time created = Time::Now();
//   if (task.last_run_time.IsZero()) { ... }
//   std::string text = created.ToRfc3339();   // "2024-03-07T10:05:09.123Z"
//
// A plain value: cheap to copy, thread-compatible.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace kavrel::mongodb::codec {

class Time {
 public:
  // Milliseconds from the Unix epoch back to 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroUnixMillis = -62135596800000;

  constexpr Time() = default;  // the zero time

  static Time Now();
  static constexpr Time FromUnixMillis(int64_t ms) { return Time(ms); }
  // Rounds toward the past to whole milliseconds.
  static Time FromAbsl(absl::Time t);
  static Time FromChrono(std::chrono::system_clock::time_point t);
  // Parses RFC 3339 text ("2024-03-07T10:05:09.123Z", any offset, any number of fraction digits).
  static absl::StatusOr<Time> ParseRfc3339(std::string_view text);

  constexpr int64_t UnixMillis() const { return ms_; }
  absl::Time ToAbsl() const { return absl::FromUnixMillis(ms_); }
  std::chrono::system_clock::time_point ToChrono() const;
  constexpr bool IsZero() const { return ms_ == kZeroUnixMillis; }

  // UTC with "Z"; milliseconds only when non-zero, trailing zeros dropped (as Go's RFC3339Nano).
  std::string ToRfc3339() const;

  Time Add(absl::Duration d) const { return FromAbsl(ToAbsl() + d); }

  friend constexpr bool operator==(Time, Time) = default;
  friend constexpr auto operator<=>(Time, Time) = default;
  friend std::ostream& operator<<(std::ostream& os, Time t) { return os << t.ToRfc3339(); }

 private:
  explicit constexpr Time(int64_t ms) : ms_(ms) {}
  int64_t ms_ = kZeroUnixMillis;
};

}  // namespace kavrel::mongodb::codec

/*
 * Makes and prints millisecond instants with Abseil doing the calendar work; the other time
 * sources are funnelled through FromAbsl, so they share one rounding rule.
 */
#include "appserver/pkg/mongodb/codec/time.h"

#include <cstdio>

#include "absl/time/civil_time.h"

namespace kavrel::mongodb::codec {

Time Time::Now() { return FromAbsl(absl::Now()); }

Time Time::FromAbsl(absl::Time t) { return Time(absl::ToUnixMillis(t)); }

Time Time::FromChrono(std::chrono::system_clock::time_point t) {
  return FromAbsl(absl::FromChrono(t));
}

std::chrono::system_clock::time_point Time::ToChrono() const {
  // Saturates: a nanosecond time point ends in 2262, and stores write 9999-12-31 for "never".
  return absl::ToChronoTime(ToAbsl());
}

std::string Time::ToRfc3339() const {
  const absl::Time t = ToAbsl();
  const absl::CivilSecond cs = absl::ToCivilSecond(t, absl::UTCTimeZone());
  // The remainder of a negative count is negative, so it is shifted into 0 to 999 to match the
  // civil second, which rounds down. For -1 ms this gives 23:59:59 on 1969-12-31 with fraction
  // .999.
  int64_t frac_ms = ms_ % 1000;
  if (frac_ms < 0) frac_ms += 1000;
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%04lld-%02d-%02dT%02d:%02d:%02d",
                static_cast<long long>(cs.year()), cs.month(), cs.day(), cs.hour(), cs.minute(),
                cs.second());
  std::string out = buf;
  if (frac_ms != 0) {
    std::snprintf(buf, sizeof(buf), ".%03lld", static_cast<long long>(frac_ms));
    // A non-zero fraction has a non-zero digit, so stripping zeros stops before the dot.
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  out += 'Z';
  return out;
}

absl::StatusOr<Time> Time::ParseRfc3339(std::string_view text) {
  absl::Time t;
  std::string err;
  if (!absl::ParseTime(absl::RFC3339_full, std::string(text), &t, &err)) {
    return absl::InvalidArgumentError("invalid time \"" + std::string(text) + "\": " + err);
  }
  return FromAbsl(t);
}

}  // namespace kavrel::mongodb::codec

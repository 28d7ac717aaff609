// The one formatter for the system's quoted log and error texts. Those texts are written with
// printf-style placeholders ("read image error,url:%v,err:%v"); Sprintf fills them in order:
//
//   std::string line = kavrel::common::Sprintf("read image error,url:%v,status:%v", url, 404);
//
// Placeholders:
//   %v    the value's plain text form (below)
//   %s    a text, or an error's message; other values print as with %v
//   %d    an integer in decimal; other values print as with %v
//   %.Nf  a number with N decimals (N from 0 to 17); other values print as with %v
//   %%    a literal "%"
// A placeholder without a value prints "%!v(MISSING)" (with its own verb letter); values left over
// are appended as "%!(EXTRA v1, v2)". Any other verb prints the value as with %v.
//
// Plain text forms (%v):
//   texts                   unchanged
//   bool                    "true" / "false"
//   integers                decimal
//   floats                  shortest decimal form that reads back to the same value; scientific
//                           ("1e+21", "1e-05") when the exponent is below -4 or 21 and above
//   absl::Status            its message; an OK status prints "<nil>"
//   std::optional, pointers "<nil>" when empty or null, else the value they hold
//   std::nullptr_t          "<nil>"
//   maps                    "map[" + "key:value" pairs in key order, separated by blanks + "]"
//   lists (vector, array)   "[" + elements separated by blanks + "]"
//   durations               absl::FormatDuration form ("1.5s", "250ms")
//   other types             their String() member if they have one, else operator<<
//
// Thread-safe: pure functions.
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace kavrel::common {

// Appends the plain text form of a value to `out`. Overloads below; extend by giving a type a
// `std::string String() const` member.
void AppendValue(std::string* out, std::string_view v);
void AppendValue(std::string* out, const char* v);
void AppendValue(std::string* out, bool v);
void AppendValue(std::string* out, const absl::Status& v);
void AppendValue(std::string* out, std::nullptr_t);
void AppendValue(std::string* out, absl::Duration v);
void AppendFloat(std::string* out, double v, bool single_precision);
void AppendSigned(std::string* out, int64_t v);
void AppendUnsigned(std::string* out, uint64_t v);

namespace internal {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept MapLike = requires(const T& m) {
  typename T::key_type;
  typename T::mapped_type;
  m.begin()->first;
  m.begin()->second;
};

template <class T>
concept ListLike = !MapLike<T> && !std::is_convertible_v<const T&, std::string_view> &&
                   requires(const T& v) {
                     v.begin();
                     v.end();
                   };

template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

template <class T>
concept Streamable = requires(std::ostream& os, const T& v) { os << v; };

}  // namespace internal

template <class T>
void AppendValue(std::string* out, const T& v);

template <class T>
void AppendValue(std::string* out, const std::optional<T>& v) {
  if (!v.has_value()) {
    out->append("<nil>");
    return;
  }
  AppendValue(out, *v);
}

template <class T>
void AppendValue(std::string* out, const absl::StatusOr<T>& v) {
  if (!v.ok()) {
    AppendValue(out, v.status());
    return;
  }
  AppendValue(out, *v);
}

template <class T>
void AppendValue(std::string* out, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, char>) {
    AppendSigned(out, static_cast<int64_t>(v));
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
    out->append(v);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    AppendSigned(out, static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<U>) {
    AppendUnsigned(out, static_cast<uint64_t>(v));
  } else if constexpr (std::is_enum_v<U>) {
    AppendValue(out, static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    AppendFloat(out, static_cast<double>(v), std::is_same_v<U, float>);
  } else if constexpr (std::is_pointer_v<U>) {
    if (v == nullptr) {
      out->append("<nil>");
    } else {
      AppendValue(out, *v);
    }
  } else if constexpr (requires { typename U::rep; typename U::period; }) {
    AppendValue(out, absl::FromChrono(std::chrono::duration_cast<std::chrono::nanoseconds>(v)));
  } else if constexpr (internal::MapLike<U>) {
    std::vector<std::pair<const typename U::key_type*, const typename U::mapped_type*>> items;
    for (const auto& [k, val] : v) items.emplace_back(&k, &val);
    if constexpr (requires(const typename U::key_type& a) { a < a; }) {
      std::sort(items.begin(), items.end(),
                [](const auto& a, const auto& b) { return *a.first < *b.first; });
    }
    out->append("map[");
    bool first = true;
    for (const auto& [k, val] : items) {
      if (!first) out->push_back(' ');
      first = false;
      AppendValue(out, *k);
      out->push_back(':');
      AppendValue(out, *val);
    }
    out->push_back(']');
  } else if constexpr (internal::ListLike<U>) {
    out->push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out->push_back(' ');
      first = false;
      AppendValue(out, e);
    }
    out->push_back(']');
  } else if constexpr (internal::HasString<U>) {
    out->append(v.String());
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    out->append(std::string_view(v));
  } else {
    static_assert(internal::Streamable<U>, "no plain text form for this type");
    std::ostringstream os;
    os << v;
    out->append(os.str());
  }
}

// The plain text form of one value ("%v").
template <class T>
std::string ToText(const T& v) {
  std::string out;
  AppendValue(&out, v);
  return out;
}

namespace internal {

// One argument as the formatter sees it: its %v text and, for numbers, its numeric value.
struct FormatArg {
  std::string text;
  bool is_number = false;
  double number = 0;
};

template <class T>
FormatArg MakeFormatArg(const T& v) {
  FormatArg arg;
  AppendValue(&arg.text, v);
  using U = std::remove_cvref_t<T>;
  if constexpr ((std::is_arithmetic_v<U> && !std::is_same_v<U, bool>)) {
    arg.is_number = true;
    arg.number = static_cast<double>(v);
  }
  return arg;
}

std::string FormatArgs(std::string_view format, const FormatArg* args, size_t count);

}  // namespace internal

// Fills the placeholders of `format` with `args`, in order. See the file comment.
template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return internal::FormatArgs(format, nullptr, 0);
  } else {
    const internal::FormatArg packed[] = {internal::MakeFormatArg(args)...};
    return internal::FormatArgs(format, packed, sizeof...(Args));
  }
}

}  // namespace kavrel::common

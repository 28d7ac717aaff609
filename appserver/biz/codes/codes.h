// Result codes of the API: what an operation of the business layer or a route answers when it
// does not answer a result. A code is the numeric code as decimal text and the key of the message
// the envelope shows in the request's language.
//
//   codes::Result<SaveAgentTaskResponse> r = handler->CreateTask(uid, req, localizer);
//   if (!r.ok()) return WriteErrorResponse(c, r.code());
//   ...
//   return codes::NoTask();                              // {"2011", "ResNoTaskError"}
//   return codes::WithKey(codes::ResParamError, key);    // {"2002", key}
//
// The static records below live for the whole process and are shared. Records made at run time
// take the code of a static record and another key. Code and key together identify a record:
// two static records share "ResFail" (2001 and 2011) and two "ResValidTaskNumber" (2008, 2009).
// The record 2011 is never answered with its own key: a missing task is NoTask().
//
// Thread-safety: immutable values.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "appserver/biz/i18n/i18n.h"

namespace kavrel::codes {

struct ResultCodeEnum {
  std::string_view Code;
  i18n::ReturnMessageKey Msg;

  friend bool operator==(const ResultCodeEnum& a, const ResultCodeEnum& b) {
    return a.Code == b.Code && a.Msg == b.Msg;
  }
};

inline constexpr ResultCodeEnum ResSuccess{"1001", i18n::kResSuccess};
inline constexpr ResultCodeEnum ResFail{"2001", i18n::kResFail};
inline constexpr ResultCodeEnum ResParamError{"2002", i18n::kResParamError};
inline constexpr ResultCodeEnum ResDenial{"2006", i18n::kResDenial};
inline constexpr ResultCodeEnum ResInsufficientPowerError{"2007", i18n::kResInsufficientPowerError};
inline constexpr ResultCodeEnum ResValidTaskNumber{"2008", i18n::kResValidTaskNumber};
inline constexpr ResultCodeEnum ResOtherUsersTaskNumber{"2009", i18n::kResValidTaskNumber};
inline constexpr ResultCodeEnum RestrictedRequest{"2010", i18n::kRestrictedRequest};
inline constexpr ResultCodeEnum ResNoTask{"2011", i18n::kResFail};

// A run-time record: the code of `base` with another message key.
constexpr ResultCodeEnum WithKey(const ResultCodeEnum& base, i18n::ReturnMessageKey key) {
  return ResultCodeEnum{base.Code, key};
}
// A task that does not exist or is deleted: {"2011", "ResNoTaskError"}.
constexpr ResultCodeEnum NoTask() { return WithKey(ResNoTask, i18n::kResNoTaskError); }

// Either a value or a code, never both.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(ResultCodeEnum code) : v_(code) {}

  bool ok() const { return v_.index() == 0; }
  // REQUIRES: ok().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // REQUIRES: !ok().
  const ResultCodeEnum& code() const { return std::get<1>(v_); }

 private:
  std::variant<T, ResultCodeEnum> v_;
};

// The outcome of an operation without a result: no code means success.
using MaybeCode = std::optional<ResultCodeEnum>;

}  // namespace kavrel::codes

// Result codes of the API: what an operation of the business layer or a route answers when it
// does not answer a result. A code is the numeric code as decimal text and the key of the message
// the envelope shows in the request's language.
//
// A failure is an absl::Status wherever it goes; the code it answers, when a step has decided
// one, rides on it as a payload and survives copies, StatusOr, KAVREL_RETURN_IF_ERROR and
// transactions. The envelope writer reads it back (answer.h, behind WriteErrorResponse).
//
//   absl::StatusOr<SaveAgentTaskResponse> r = handler->CreateTask(uid, req, localizer);
//   if (!r.ok()) return WriteErrorResponse(c, r.status());
//   ...
//   return codes::Error(codes::NoTask());                            // {"2011", "ResNoTaskError"}
//   return codes::Error(codes::WithKey(codes::ResParamError, key));  // {"2002", key}
//   return codes::WithCode(shown.status(), codes::ResFail);          // the cause stays for logs
//
// The static records below live for the whole process and are shared. Records made at run time
// take the code of a static record and another key. Code and key together identify a record:
// two static records share "ResFail" (2001 and 2011) and two "ResValidTaskNumber" (2008, 2009).
// The record 2011 is never answered with its own key: a missing task is NoTask().
//
// Thread-safety: immutable values and pure functions.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "absl/status/status.h"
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

inline constexpr std::array<ResultCodeEnum, 9> kStaticRecords = {
    ResSuccess,         ResFail,                 ResParamError,
    ResDenial,          ResInsufficientPowerError, ResValidTaskNumber,
    ResOtherUsersTaskNumber, RestrictedRequest,  ResNoTask};

// A run-time record: the code of `base` with another message key.
constexpr ResultCodeEnum WithKey(const ResultCodeEnum& base, i18n::ReturnMessageKey key) {
  return ResultCodeEnum{base.Code, key};
}
// A task that does not exist or is deleted: {"2011", "ResNoTaskError"}.
constexpr ResultCodeEnum NoTask() { return WithKey(ResNoTask, i18n::kResNoTaskError); }

// A new failure that answers `code` (kFailedPrecondition, message "<code> <key>": the request
// cannot go on as asked, and asking again will not help).
absl::Status Error(const ResultCodeEnum& code);
// `cause` answering `code`; its own code, message and payloads stay. An OK cause gives Error(code).
// REQUIRES: `code` is a static record or made by WithKey/NoTask from one, with a key of
// i18n::kAllMessageKeys.
absl::Status WithCode(absl::Status cause, const ResultCodeEnum& code);
// The code Error or WithCode attached; none for OK and for a failure no step gave a code.
std::optional<ResultCodeEnum> CarriedCode(const absl::Status& status);

}  // namespace kavrel::codes

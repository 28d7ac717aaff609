/*
 * Checks the two halves of answering a failure: that a code attached to a status can be read back
 * unchanged, and that AnswerCode turns each kind of failure into the expected code and key. The
 * first test builds its records from the static codes and the known message keys, so new ones are
 * covered without an edit. The second is a fixed table, which needs a row for each new kind of
 * failure.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "appserver/biz/codes/answer.h"
#include "appserver/biz/codes/codes.h"
#include "appserver/pkg/agent/agent_task_service.h"
#include "appserver/pkg/mongodb/driver/errors.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/power/power.h"

namespace kavrel::codes {
namespace {

// Every code the system answers, static and made at run time, comes back whole from a Status, also
// after copies and a StatusOr, with the cause's own code and message kept.
TEST(CodesTest, EveryRecordTravelsOnAStatus) {
  std::vector<ResultCodeEnum> records(kStaticRecords.begin(), kStaticRecords.end());
  for (i18n::ReturnMessageKey key : i18n::kAllMessageKeys) {
    // Each key is paired with all nine static codes, so two keys would give 9 + 2 * 9 = 27
    // records. A pair that equals a static record is merely tested twice.
    for (const ResultCodeEnum& base : kStaticRecords) records.push_back(WithKey(base, key));
  }
  for (const ResultCodeEnum& record : records) {
    const std::string name = std::string(record.Code) + " " + std::string(record.Msg);
    absl::Status made = Error(record);
    // ResSuccess is among the records too: Error makes a failure of whatever code it is given.
    EXPECT_FALSE(made.ok()) << name;
    // Both code and key must match, since records can share a key: "2001 ResFail" and "2011
    // ResFail" differ only before the blank.
    EXPECT_EQ(CarriedCode(made), record) << name;
    EXPECT_EQ(made.message(), name);

    // The cause is kUnavailable, not the kFailedPrecondition that Error uses, so a WithCode that
    // built a new status instead of marking the cause would fail below.
    absl::StatusOr<int> passed = WithCode(absl::UnavailableError("store down"), record);
    absl::Status copy = passed.status();
    EXPECT_EQ(CarriedCode(copy), record) << name;
    EXPECT_EQ(copy.code(), absl::StatusCode::kUnavailable) << name;
    EXPECT_EQ(copy.message(), "store down") << name;
  }
  EXPECT_EQ(CarriedCode(absl::OkStatus()), std::nullopt);
  EXPECT_EQ(CarriedCode(absl::InternalError("no code")), std::nullopt);
  EXPECT_EQ(CarriedCode(WithCode(absl::OkStatus(), ResDenial)), ResDenial);
  // The last code attached is the one answered.
  EXPECT_EQ(CarriedCode(WithCode(Error(ResParamError), ResFail)), ResFail);
}

TEST(AnswerCodeTest, OneTableFromAFailureToTheCodeTheUserSees) {
  const ResultCodeEnum kTooLarge{"2002", i18n::kResTaskParamsTooLarge};
  struct Case {
    std::string name;
    absl::Status failure;
    ResultCodeEnum answer;
  };
  // The plain NotFoundError row answers ResFail: a not-found status code alone does not mean a
  // missing task. The malformed id answers 2001 by itself and 2002 once WithFallback has named
  // ResParamError.
  const Case cases[] = {
      {"success", absl::OkStatus(), ResSuccess},
      {"short power balance", power::ErrInsufficientBalance(), ResInsufficientPowerError},
      {"no such document", mongodb::ErrNoDocuments(), NoTask()},
      {"document too large", mongo::DocumentTooLargeError("17 MiB"), kTooLarge},
      {"task at its run limit", agent::ErrTaskRunLimit(),
       ResultCodeEnum{"2001", i18n::kResExceedTaskExecLimit}},
      {"another not-found", absl::NotFoundError("ns not found"), ResFail},
      {"malformed id", absl::InvalidArgumentError("not a valid ObjectID"), ResFail},
      {"store unavailable", absl::UnavailableError("server selection timeout"), ResFail},
      {"precondition", absl::FailedPreconditionError("task has no request params"), ResFail},
      {"unknown", absl::UnknownError("?"), ResFail},
      {"a decided code", Error(ResDenial), ResDenial},
      {"a run-time code", Error(WithKey(ResFail, i18n::kResExceedTaskExecLimit)),
       ResultCodeEnum{"2001", i18n::kResExceedTaskExecLimit}},
      {"a decided code over a kind", WithCode(mongodb::ErrNoDocuments(), ResParamError),
       ResParamError},
      {"a decided code over a short balance", WithCode(power::ErrInsufficientBalance(), ResFail),
       ResFail},
      {"fallback of a kind the table names", WithFallback(mongodb::ErrNoDocuments(), ResParamError),
       NoTask()},
      {"fallback of any other failure",
       WithFallback(absl::InvalidArgumentError("bad id"), ResParamError), ResParamError},
      {"fallback leaves a decided code", WithFallback(Error(ResDenial), ResParamError), ResDenial},
      {"fallback of a too large document", WithFallback(mongo::DocumentTooLargeError("x"), ResFail),
       kTooLarge},
  };
  // The WithFallback rows pass through AnswerCode as well, so they check the final answer and not
  // just the attached code.
  for (const Case& c : cases) EXPECT_EQ(AnswerCode(c.failure), c.answer) << c.name;
}

}  // namespace
}  // namespace kavrel::codes

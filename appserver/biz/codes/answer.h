// What a failure answers: the one table from a failure to the code the user sees. The envelope
// writer (WriteErrorResponse) is its user; steps whose other failures answer something else than
// 2001 name that with WithFallback.
//
//   a failure carrying a code (codes::Error, codes::WithCode)  -> that code
//   a short power balance (power::ErrInsufficientBalance)       -> 2007 "ResInsufficientPowerError"
//   the store's no-documents error (mongodb::ErrNoDocuments)    -> 2011 "ResNoTaskError"
//   a document above what the store keeps (IsDocumentTooLarge)  -> 2002 "ResTaskParamsTooLarge"
//   a run over its task's run limit (agent::ErrTaskRunLimit)     -> 2001 "ResExceedTaskExecLimit"
//   anything else                                               -> 2001 "ResFail"
//
//   absl::StatusOr<model::AgentTask> t = agent::AgentTaskService().GetTask(ctx, task_id);
//   if (!t.ok()) return WriteErrorResponse(c, t.status());   // 2011 when missing, else 2001
//   if (!t.ok()) return codes::WithFallback(t.status(), codes::ResParamError);  // ... else 2002
//
// Only the documents a user saves can grow too large (a task's parameters, a mask); a step that
// stores anything else and wants another message attaches its code.
//
// Thread-safety: pure functions.
#pragma once

#include "absl/status/status.h"
#include "appserver/biz/codes/codes.h"

namespace kavrel::codes {

// The code `failure` answers, by the table above; ResSuccess for OK.
ResultCodeEnum AnswerCode(const absl::Status& failure);

// `failure` unchanged when it carries a code or is of a kind the table names; otherwise `failure`
// answering `otherwise` instead of ResFail.
absl::Status WithFallback(absl::Status failure, const ResultCodeEnum& otherwise);

}  // namespace kavrel::codes

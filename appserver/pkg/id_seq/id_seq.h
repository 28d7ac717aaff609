// Id sequences: named counters in collection "id_seq" (one document per namespace, `seq` the
// last value handed out), advanced atomically by the database so concurrent callers never get
// the same number.
//
//   // Task numbers: outside any transaction, so they are never given back.
//   KAVREL_ASSIGN_OR_RETURN(int64_t number, id_seq::NextIdWithoutTransaction("task_number", step));
//   // Execution numbers: inside the run's transaction, so an aborted run gives its number back.
//   KAVREL_ASSIGN_OR_RETURN(int64_t seq, id_seq::DefaultIdSeqService().NextId(
//       session, id_seq::ExecutionSeqNamespace(task_id_text), 1));
//
// Thread-safety: the service holds no state; every call may run concurrently.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "appserver/pkg/mongodb/driver/session.h"

namespace kavrel::id_seq {

inline constexpr std::string_view kTaskNumberNamespace = "task_number";
// "img2img_task_execution_seq_%v" filled with the task's id text.
std::string ExecutionSeqNamespace(std::string_view task_id_text);

// `IIdSeqService`. `ctx` is the caller's context: its running transaction, or none.
class IIdSeqService {
 public:
  virtual ~IIdSeqService() = default;

  // The namespace's last value, unchanged; 1 for a namespace that was never used.
  virtual absl::StatusOr<int64_t> CurrentId(mongo::Ctx ctx, std::string_view ns) const = 0;
  // Advances the namespace by `step` and returns the value after the increment (the first call
  // on a namespace returns `step`). Inside a transaction the increment commits or aborts with it.
  virtual absl::StatusOr<int64_t> NextId(mongo::Ctx ctx, std::string_view ns,
                                         int64_t step) const = 0;
};

// `IdSeqService`: the MongoDB implementation, on MainDB's "id_seq" handle.
class IdSeqService : public IIdSeqService {
 public:
  absl::StatusOr<int64_t> CurrentId(mongo::Ctx ctx, std::string_view ns) const override;
  absl::StatusOr<int64_t> NextId(mongo::Ctx ctx, std::string_view ns, int64_t step) const override;
};

// Installs an IdSeqService as DefaultIdSeqService and logs "Init MongoDB IdSeqService". Runs in
// each program's start-up right after InitKavrelDDB.
void Init();

// The service every caller uses. Dies when called before Init: a start-up ordering bug.
IIdSeqService& DefaultIdSeqService();

// The step between two task numbers: a random integer from 1 to `id_step_len` inclusive (the
// configured `task.idStepLen`), drawn anew for each task; 1 when `id_step_len` is 0 or less.
int64_t TaskNumberStep(int64_t id_step_len);

// NextId outside any transaction, so the increment stays even when the caller's transaction
// aborts. May be called from inside a transaction callback: it leaves the transaction on purpose.
absl::StatusOr<int64_t> NextIdWithoutTransaction(std::string_view ns, int64_t step);

}  // namespace kavrel::id_seq

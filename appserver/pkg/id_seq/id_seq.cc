/*
 * Hands out sequence numbers from MongoDB counters, one document per namespace with the namespace
 * as its _id. NextId advances a counter in a single database operation and CurrentId only reads
 * it. Init publishes the shared service, which has to happen before DefaultIdSeqService or
 * NextIdWithoutTransaction is used.
 */
#include "appserver/pkg/id_seq/id_seq.h"

#include <atomic>

#include "absl/random/random.h"

#include "appserver/internal/log/log.h"
#include "appserver/pkg/common/sprintf.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/model/records.h"
#include "appserver/pkg/mongodb/mongodb.h"

namespace kavrel::id_seq {

std::string ExecutionSeqNamespace(std::string_view task_id_text) {
  return common::Sprintf("img2img_task_execution_seq_%v", task_id_text);
}

// The increment and the read of the old document are one atomic operation, so concurrent callers
// do not get the same old value. With seq at 7 and a step of 3, the document comes back with 7,
// the store holds 10 and the answer is 10.
absl::StatusOr<int64_t> IdSeqService::NextId(mongo::Ctx ctx, std::string_view ns,
                                             int64_t step) const {
  // `step` is int64, so a document created by this upsert stores `seq` as a 64-bit integer.
  absl::StatusOr<std::optional<mongo::Doc>> before = mongodb::MainDB().id_seq.FindOneAndUpdate(
      ctx, {{"_id", ns}}, {{"$inc", mongo::Doc{{"seq", step}}}},
      {.upsert = true, .return_document = mongo::ReturnDocument::kBefore});
  if (!before.ok()) {
    log::Errorf("error occurred while increasing id sequence , namespace:%v , %v", ns,
                before.status());
    return before.status();
  }
  // No earlier document means the upsert has just created one with seq equal to step.
  if (!before->has_value()) return step;
  absl::StatusOr<model::IdSeq> seq = mongodb::codec::FromBson<model::IdSeq>(**before);
  if (!seq.ok()) {
    log::Errorf("error occurred while decoding id sequence , namespace:%v , %v", ns,
                seq.status());
    return seq.status();
  }
  return seq->seq + step;
}

absl::StatusOr<int64_t> IdSeqService::CurrentId(mongo::Ctx ctx, std::string_view ns) const {
  absl::StatusOr<std::optional<mongo::Doc>> doc = mongodb::MainDB().id_seq.FindOne(ctx, {{"_id", ns}});
  if (!doc.ok()) {
    log::Errorf("error occurred while query id sequence , namespace:%v , %v", ns, doc.status());
    return doc.status();
  }
  // A namespace never used reads as 1, and no document is created for it.
  if (!doc->has_value()) return 1;
  absl::StatusOr<model::IdSeq> seq = mongodb::codec::FromBson<model::IdSeq>(**doc);
  if (!seq.ok()) {
    log::Errorf("error occurred while decoding id sequence , namespace:%v , %v", ns,
                seq.status());
    return seq.status();
  }
  return seq->seq;
}

namespace {
std::atomic<IIdSeqService*> default_service{nullptr};
}  // namespace

void Init() {
  // A repeated Init publishes the same object again, so references handed out earlier stay valid.
  static IdSeqService* service = new IdSeqService;
  default_service.store(service, std::memory_order_release);
  log::Infof("Init MongoDB IdSeqService");
}

IIdSeqService& DefaultIdSeqService() {
  // The acquire load pairs with the release store in Init, so a thread that sees the pointer also
  // sees the finished object.
  IIdSeqService* service = default_service.load(std::memory_order_acquire);
  if (service == nullptr) log::Fatalf("DefaultIdSeqService used before id_seq::Init");
  return *service;
}

int64_t TaskNumberStep(int64_t id_step_len) {
  // Also keeps the interval below from being empty.
  if (id_step_len <= 0) return 1;
  // One generator per thread, since a BitGen must not be shared without locking. A length of 5
  // gives a step from 1 to 5, both included, so numbers can skip values.
  thread_local absl::BitGen gen;
  return absl::Uniform<int64_t>(absl::IntervalClosed, gen, 1, id_step_len);
}

// The increment stands apart from any transaction of the caller, so rolling that back leaves a gap
// and does not free the number.
absl::StatusOr<int64_t> NextIdWithoutTransaction(std::string_view ns, int64_t step) {
  return DefaultIdSeqService().NextId(mongo::OutsideTransaction(), ns, step);
}

}  // namespace kavrel::id_seq

// The words (string values) that the stored documents' status and kind fields take, and the
// status changes that writers may make. The documents store them as plain strings.
//
// Writers filter on the states a change starts from, so a document already moved on by someone
// else is left alone:
//
//   Doc filter{{"_id", id}};
//   AppendFromFilter(filter, "status", kUnitSucceeded);   // {"status": {"$in": ["Pending","Running"]}}
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "appserver/pkg/mongodb/driver/doc.h"

namespace kavrel::model {

// ExecutionStatus: state of an execution. "Success" means finished, also after an error (each
// image's outcome lives on its unit). "Segmenting" is only a requested next status of a run and
// a state shown by the API; it is never stored.
namespace execution_status {
inline constexpr std::string_view kWaitingSchedule = "waitingSchedule";
inline constexpr std::string_view kPreProcess = "PreProcess";
inline constexpr std::string_view kPending = "Pending";
inline constexpr std::string_view kRunning = "Running";
inline constexpr std::string_view kSuccess = "Success";
inline constexpr std::string_view kSegmenting = "Segmenting";
}  // namespace execution_status

// ExecutionUnitStatus: state of an execution unit.
namespace unit_status {
inline constexpr std::string_view kWaitingSchedule = "waitingSchedule";
inline constexpr std::string_view kPreProcess = "PreProcess";
inline constexpr std::string_view kPending = "Pending";
inline constexpr std::string_view kRunning = "Running";
inline constexpr std::string_view kSuccess = "Success";
inline constexpr std::string_view kFailed = "Failed";
}  // namespace unit_status

// BatchTaskStatus and BatchTaskExecutionStatus (one split of a batch task).
namespace batch_status {
inline constexpr std::string_view kInit = "init";
inline constexpr std::string_view kWaitingSchedule = "waitingSchedule";
inline constexpr std::string_view kScheduling = "scheduling";
inline constexpr std::string_view kScheduleDone = "scheduleDone";
inline constexpr std::string_view kFinished = "finished";
}  // namespace batch_status
namespace split_status {
inline constexpr std::string_view kInit = "init";
inline constexpr std::string_view kPublished = "published";
inline constexpr std::string_view kFinished = "finished";
}  // namespace split_status

// ScheduleStrategy: how a batch task is released; "balance" when none is given.
namespace schedule_strategy {
inline constexpr std::string_view kBalance = "balance";
inline constexpr std::string_view kImmediate = "immediate";
inline constexpr std::string_view kOffPeak = "offPeak";
inline constexpr std::string_view kDefault = kBalance;
}  // namespace schedule_strategy

// ParamType: which kind of parameters a task carries.
namespace param_type {
inline constexpr std::string_view kTextDescription = "textDescription";
inline constexpr std::string_view kTemplate = "template";
inline constexpr std::string_view kPrompt = "prompt";
inline constexpr std::string_view kReplicate = "replicate";
inline constexpr std::string_view kText2Image = "Text2Image";
inline constexpr std::string_view kImage2Image = "Image2Image";
}  // namespace param_type

// Source: origin of a task or execution. The stored spelling "workspase" is what every existing
// document holds.
namespace source {
inline constexpr std::string_view kWorkspace = "workspase";
inline constexpr std::string_view kOpenApi = "openapi";
}  // namespace source

// MaskType: an absent mask type counts as "rgb".
namespace mask_type {
inline constexpr std::string_view kRgb = "rgb";
inline constexpr std::string_view kRgba = "rgba";
}  // namespace mask_type

// ImageSegmentStatus (a task's automatic segmentation) and ImageSegmentBodyStatus.
namespace segment_status {
inline constexpr std::string_view kPending = "Pending";
inline constexpr std::string_view kClosed = "Closed";
inline constexpr std::string_view kSuccess = "Success";
inline constexpr std::string_view kError = "Error";
// Only a state as read (a record older than the service's version); never stored on a task.
inline constexpr std::string_view kOutOfDate = "OutOfDate";
}  // namespace segment_status

// Categories (agentName) and the default category version.
namespace agent_name {
inline constexpr std::string_view kModel = "model";
inline constexpr std::string_view kMannequin = "mannequin";
inline constexpr std::string_view kChildren = "children";
inline constexpr std::string_view kProduct = "product";
inline constexpr std::string_view kToy = "toy";
inline constexpr std::string_view kAccessory = "accessory";
inline constexpr std::string_view kReplicate = "replicate";
inline constexpr std::string_view kText2Image = "text2image";
inline constexpr std::string_view kImage2Image = "image2image";
// The categories whose runs may be replicated (by the source run's own agent name).
inline constexpr std::array<std::string_view, 4> kReplicable = {kMannequin, kModel, kChildren,
                                                                kReplicate};
inline bool IsReplicable(std::string_view agent_name) {
  for (std::string_view a : kReplicable) {
    if (a == agent_name) return true;
  }
  return false;
}
}  // namespace agent_name
inline constexpr std::string_view kDefaultAgentVersion = "v1.0";

// The segmentation states a new task of a category starts with.
std::string_view InitialSegmentStatus(std::string_view agent_name);
std::string_view InitialSegmentBodyStatus(std::string_view agent_name);

// AsyncTaskType and AsyncTaskStatus.
namespace async_task_type {
inline constexpr std::string_view kPreProcess = "AgentTaskExecution_PreProcess";
inline constexpr std::string_view kSegmenting = "AgentTaskExecution_Segmenting";
inline constexpr std::string_view kUpScale = "UpScale";
}  // namespace async_task_type
namespace async_task_status {
inline constexpr std::string_view kPending = "Pending";
inline constexpr std::string_view kSuccess = "Success";
inline constexpr std::string_view kError = "Error";
}  // namespace async_task_status

// UpscaleStatus and FaceDetectStatus share their words.
namespace upscale_status {
inline constexpr std::string_view kPending = "Pending";
inline constexpr std::string_view kCompleted = "Completed";
inline constexpr std::string_view kFailed = "Failed";
}  // namespace upscale_status
namespace face_detect_status = upscale_status;

// UserPowerUsageRecordStatus and UserPowerUsageRecordBizType.
namespace power_usage_status {
inline constexpr std::string_view kPreConsume = "PreConsume";
inline constexpr std::string_view kConsumed = "Consumed";
inline constexpr std::string_view kCancelled = "Cancelled";
}  // namespace power_usage_status
namespace power_biz_type {
inline constexpr std::string_view kGenerateImage = "GenerateImage";
inline constexpr std::string_view kUpscaleImage = "UpscaleImage";
}  // namespace power_biz_type

// PlanBenefitType: the benefit kinds the system reads.
namespace plan_benefit_type {
inline constexpr std::string_view kResolutionLimitation = "ResolutionLimitation";
inline constexpr std::string_view kExecutionLimitation = "ExecutionLimitation";
inline constexpr std::string_view kConcurrency = "Concurrency";
inline constexpr std::string_view kInferOpt = "InferOpt";
}  // namespace plan_benefit_type
inline constexpr std::string_view kFreePlanId = "Free";

// One allowed status change: the states it may start from and the state it leads to. No
// starting states means "from any state"; an empty `to` means the change leaves the status as it
// is (it sets another field, e.g. isDeleted).
struct Transition {
  static constexpr size_t kMaxFrom = 4;
  std::array<std::string_view, kMaxFrom> from_states{};
  size_t from_count = 0;
  std::string_view to;

  std::span<const std::string_view> from() const { return {from_states.data(), from_count}; }
  bool AllowedFrom(std::string_view status) const;
};

template <typename... S>
constexpr Transition MakeTransition(std::string_view to, S... from) {
  static_assert(sizeof...(S) <= Transition::kMaxFrom);
  return Transition{{std::string_view(from)...}, sizeof...(S), to};
}

// Execution changes.
namespace execution_transition {
namespace s = execution_status;
inline constexpr Transition kBatchRelease = MakeTransition(s::kPreProcess, s::kWaitingSchedule);
inline constexpr Transition kPreProcessDone = MakeTransition(s::kPending, s::kPreProcess);
inline constexpr Transition kStartRunning = MakeTransition(s::kRunning, s::kPending);
inline constexpr Transition kFinish = MakeTransition(s::kSuccess, s::kPending, s::kRunning);
// The error path ends an execution from any state but "Success".
inline constexpr Transition kErrorFinish = MakeTransition(
    s::kSuccess, s::kWaitingSchedule, s::kPreProcess, s::kPending, s::kRunning);
inline constexpr Transition kDelete = MakeTransition({});
}  // namespace execution_transition

// Unit changes.
namespace unit_transition {
namespace s = unit_status;
inline constexpr Transition kBatchRelease = MakeTransition(s::kPreProcess, s::kWaitingSchedule);
inline constexpr Transition kPreProcessDone = MakeTransition(s::kPending, s::kPreProcess);
inline constexpr Transition kStartRunning = MakeTransition(s::kRunning, s::kPending, s::kRunning);
inline constexpr Transition kSucceed = MakeTransition(s::kSuccess, s::kPending, s::kRunning);
inline constexpr Transition kFail =
    MakeTransition(s::kFailed, s::kPreProcess, s::kPending, s::kRunning);
// Suspension marks the unit deleted and leaves its status.
inline constexpr Transition kSuspend =
    MakeTransition({}, s::kPending, s::kWaitingSchedule, s::kPreProcess);
}  // namespace unit_transition

// Batch-task changes (splits: init -> published -> finished).
namespace batch_transition {
namespace s = batch_status;
inline constexpr Transition kRun = MakeTransition(s::kWaitingSchedule);
inline constexpr Transition kReleaseSplit =
    MakeTransition(s::kScheduling, s::kWaitingSchedule, s::kScheduling);
inline constexpr Transition kReleaseLastSplit =
    MakeTransition(s::kScheduleDone, s::kWaitingSchedule, s::kScheduling);
inline constexpr Transition kFinish = MakeTransition(s::kFinished);
}  // namespace batch_transition

// Task segmentation changes.
namespace segment_transition {
namespace s = segment_status;
inline constexpr Transition kStart = MakeTransition(s::kPending, s::kClosed);
inline constexpr Transition kReset = MakeTransition(s::kPending);
inline constexpr Transition kSucceed = MakeTransition(s::kSuccess, s::kPending);
inline constexpr Transition kFail = MakeTransition(s::kError, s::kPending);
inline constexpr Transition kClose = MakeTransition(s::kClosed);
}  // namespace segment_transition

// Asynchronous-task record changes; each applies only to a record that has not ended.
namespace async_task_transition {
namespace s = async_task_status;
inline constexpr Transition kSucceed = MakeTransition(s::kSuccess, s::kPending);
inline constexpr Transition kRetry = MakeTransition(s::kPending, s::kPending);
inline constexpr Transition kGiveUp = MakeTransition(s::kError, s::kPending);
}  // namespace async_task_transition

// Upscale request and face-check changes.
namespace upscale_transition {
namespace s = upscale_status;
inline constexpr Transition kComplete = MakeTransition(s::kCompleted, s::kPending);
inline constexpr Transition kFail = MakeTransition(s::kFailed, s::kPending);
inline constexpr Transition kRetry = MakeTransition(s::kPending, s::kFailed);
}  // namespace upscale_transition

// Power usage record changes: a record is confirmed or refunded at most once.
namespace power_usage_transition {
namespace s = power_usage_status;
inline constexpr Transition kConfirm = MakeTransition(s::kConsumed, s::kPreConsume);
inline constexpr Transition kCancel = MakeTransition(s::kCancelled, s::kPreConsume);
}  // namespace power_usage_transition

// Appends the transition's starting states to a filter: {key: "<s>"} for one state, {key: {"$in":
// [...]}} for several, nothing when any state is allowed.
void AppendFromFilter(mongo::Doc& filter, std::string_view key, const Transition& t);

// Soft deletion: readers see only documents with isDeleted false unless they ask for deleted ones.
inline constexpr std::string_view kIsDeletedKey = "isDeleted";
inline void AppendNotDeleted(mongo::Doc& filter) { filter.AppendBool(kIsDeletedKey, false); }

}  // namespace kavrel::model

// Records of background work and of the studio: asynchronous-task records ("async_task"),
// upscale requests ("upscale_task"), segmentation results ("image_segment_new",
// "image_segment_body"), face checks ("face_detect_task"), starred images ("my_star"), showcase
// entries ("excellent_example") with their badges ("user_badge_record", "showcase_badge_record"),
// the id sequences ("id_seq") and the upload log ("upload_files").
//
// Same conventions as tasks.h: one field table per record; codec::ToBson / FromBson.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/model/tasks.h"
#include "appserver/pkg/mongodb/model/words.h"

namespace kavrel::model {

// AsyncTask, collection "async_task". `_id` is "<taskType>_<bizId>", so a type is published once
// per business object. JSON keys equal the stored keys.
struct AsyncTask {
  std::string id{};
  std::string biz_id{};
  std::string task_type{};
  std::string queue{};
  std::string payload{};
  std::string status{};
  int64_t max_retry = 0;
  int64_t retry_times = 0;
  std::string error_msg{};
  Time last_retry_time{};
  Time finish_time{};
  bool is_deleted = false;
  Time create_time{};
  Time update_time{};
};
constexpr auto CodecFields(const AsyncTask*) {
  using namespace mongodb::codec;
  using A = AsyncTask;
  constexpr uint32_t o = kOmitEmpty;
  return std::make_tuple(
      F("_id", &A::id, o), F("bizId", &A::biz_id, o), F("taskType", &A::task_type, o),
      F("queue", &A::queue, o), F("payload", &A::payload, o), F("status", &A::status, o),
      F("maxRetry", &A::max_retry, o), F("retryTimes", &A::retry_times, o),
      F("errorMsg", &A::error_msg, o), F("lastRetryTime", &A::last_retry_time, o),
      F("finishTime", &A::finish_time, o), F("isDeleted", &A::is_deleted),
      F("createTime", &A::create_time, o), F("updateTime", &A::update_time, o));
}

// UpscaleTask, collection "upscale_task"; one per image (the image URL is the `_id`). The time
// keys are written even when zero.
struct UpscaleTask {
  std::string image{};
  std::string uid{};
  std::string unit_id{};
  std::string status{};
  std::string result{};
  std::string error{};
  bool is_deleted = false;
  Time create_time{};
  Time update_time{};
};
constexpr auto CodecFields(const UpscaleTask*) {
  using namespace mongodb::codec;
  using U = UpscaleTask;
  return std::make_tuple(F("_id", &U::image), F("uid", &U::uid), F("unitId", &U::unit_id),
                         F("status", &U::status), F("result", &U::result, kOmitEmpty),
                         F("error", &U::error, kOmitEmpty), F("isDeleted", &U::is_deleted),
                         F("createTime", &U::create_time), F("updateTime", &U::update_time));
}

// ImageSegment, collection "image_segment_new": the automatic segmentation of a task's show image,
// upserted on the task id.
struct ImageSegment {
  std::string task_id{};
  Value data{};
  std::string error{};
  std::string image{};
  int64_t version = 0;
  std::optional<std::string> segment_data_cos_key{};
  Time create_time{};
  Time update_time{};
};
constexpr auto CodecFields(const ImageSegment*) {
  using namespace mongodb::codec;
  using S = ImageSegment;
  constexpr uint32_t o = kOmitEmpty;
  return std::make_tuple(F("_id", &S::task_id, o), F("data", &S::data, o),
                         F("error", &S::error, o), F("image", &S::image, o),
                         F("version", &S::version, o),
                         F("segmentDataCosKey", &S::segment_data_cos_key, o),
                         F("createTime", &S::create_time, o), F("updateTime", &S::update_time, o));
}

// The state of a segmentation record as read: "Error" when it failed or holds no result,
// "OutOfDate" when older than `current_version`, else "Success".
std::string_view SegmentRecordState(const ImageSegment& s, int64_t current_version);

// ImageSegmentBody, collection "image_segment_body": written by a worker outside the system.
// The two images are written even when absent (as null).
struct ImageSegmentBody {
  std::string task_id{};
  std::optional<std::string> base64_mask{};
  std::optional<std::string> base64_masked_image{};
  std::optional<std::string> segment_data_cos_key{};
  std::string image{};
  int64_t version = 0;
  std::string error{};
  Time create_time{};
  Time update_time{};
};
constexpr auto CodecFields(const ImageSegmentBody*) {
  using namespace mongodb::codec;
  using B = ImageSegmentBody;
  constexpr uint32_t o = kOmitEmpty;
  return std::make_tuple(F("_id", &B::task_id, o), F("base64Mask", &B::base64_mask),
                         F("base64MaskedImage", &B::base64_masked_image),
                         F("segmentDataCosKey", &B::segment_data_cos_key, o),
                         F("image", &B::image, o), F("version", &B::version, o),
                         F("error", &B::error, o), F("createTime", &B::create_time, o),
                         F("updateTime", &B::update_time, o));
}

// FaceDetectTask, collection "face_detect_task": one face check per execution. The time keys are
// written even when zero.
struct FaceDetectTask {
  std::string execution_id{};
  std::string image{};
  std::string mask_base64{};
  std::string status{};
  int64_t result = 0;
  std::string error{};
  bool is_deleted = false;
  Time create_time{};
  Time update_time{};
};
constexpr auto CodecFields(const FaceDetectTask*) {
  using namespace mongodb::codec;
  using D = FaceDetectTask;
  return std::make_tuple(F("_id", &D::execution_id), F("image", &D::image),
                         F("maskBase64", &D::mask_base64), F("status", &D::status),
                         F("result", &D::result, kOmitEmpty), F("error", &D::error, kOmitEmpty),
                         F("isDeleted", &D::is_deleted), F("createTime", &D::create_time),
                         F("updateTime", &D::update_time));
}

// Display names of a run's parameters, kept with a star or a showcase entry.
struct MyStatParams {
  std::optional<std::string> text_description{};
  std::optional<std::string> pos_prompt{};
  std::optional<std::string> neg_prompt{};
  std::optional<std::string> denoise_name{};
  std::optional<std::string> location_name{};
  std::optional<std::string> fashion_model_image{};
  std::vector<std::string> tag_names{};
  std::optional<int64_t> replicate_from_task_no{};
  std::optional<int64_t> replicate_from_execute_seq{};
  std::optional<std::string> replicate_from_image{};
};
constexpr auto CodecFields(const MyStatParams*) {
  using namespace mongodb::codec;
  using P = MyStatParams;
  constexpr uint32_t o = kOmitEmpty;
  return std::make_tuple(
      F("textDescription", &P::text_description, o), F("posPrompt", &P::pos_prompt, o),
      F("negPrompt", &P::neg_prompt, o), F("denoiseName", &P::denoise_name, o),
      F("locationName", &P::location_name, o),
      F("fashionModelImage", &P::fashion_model_image, o), F("tagNames", &P::tag_names, o),
      F("replicateFromTaskNo", &P::replicate_from_task_no, o | kInt64),
      F("replicateFromExecuteSeq", &P::replicate_from_execute_seq, o | kInt64),
      F("replicateFromImage", &P::replicate_from_image, o));
}
using ExcellentExampleParams = MyStatParams;

// MyStar, collection "my_star": an image a user starred. `is_deleted` is true while unstarred.
struct MyStar {
  ObjectId id{};
  std::string uid{};
  std::string group{};
  std::string agent_name{};
  std::string agent_version{};
  std::string task_id{};
  std::string execution_id{};
  int64_t execute_seq = 0;
  std::string unit_id{};
  std::string final_image{};
  std::string show_image{};
  std::string image{};
  std::string mask_base64{};
  std::optional<MyStatParams> my_stat_params{};
  Time create_time{};
  Time update_time{};
  bool is_deleted = false;
  std::optional<std::string> show_case_submission_status{};
  std::string param_type{};
};
constexpr auto CodecFields(const MyStar*) {
  using namespace mongodb::codec;
  using S = MyStar;
  constexpr uint32_t o = kOmitEmpty;
  return std::make_tuple(
      F("_id", &S::id, o), F("uid", &S::uid, o), F("group", &S::group, o),
      F("agentName", &S::agent_name, o), F("agentVersion", &S::agent_version, o),
      F("taskId", &S::task_id, o), F("executionId", &S::execution_id, o),
      F("executeSeq", &S::execute_seq, o | kInt64), F("unitId", &S::unit_id, o),
      F("finalImage", &S::final_image, o), F("showImage", &S::show_image, o),
      F("image", &S::image, o), F("maskBase64", &S::mask_base64, o),
      F("myStatParams", &S::my_stat_params, o), F("createTime", &S::create_time, o),
      F("updateTime", &S::update_time, o), F("isDeleted", &S::is_deleted),
      F("showCaseSubmissionStatus", &S::show_case_submission_status, o),
      F("paramType", &S::param_type, o));
}

// ExcellentExample, collection "excellent_example": a showcase entry, written outside the system.
struct ExcellentExample {
  ObjectId id{};
  std::string execution_id{};
  std::string final_image{};
  std::string show_image{};
  std::string image{};
  std::string mask_base64{};
  std::string group{};
  std::string agent_name{};
  std::string agent_version{};
  std::optional<ExcellentExampleParams> excellent_example_params{};
  Time create_time{};
  Time update_time{};
  bool is_deleted = false;
  std::string param_type{};
};
constexpr auto CodecFields(const ExcellentExample*) {
  using namespace mongodb::codec;
  using X = ExcellentExample;
  constexpr uint32_t o = kOmitEmpty;
  return std::make_tuple(
      F("_id", &X::id, o), F("executionId", &X::execution_id, o),
      F("finalImage", &X::final_image, o), F("showImage", &X::show_image, o),
      F("image", &X::image, o), F("maskBase64", &X::mask_base64, o), F("group", &X::group, o),
      F("agentName", &X::agent_name, o), F("agentVersion", &X::agent_version, o),
      F("excellentExampleParams", &X::excellent_example_params, o),
      F("createTime", &X::create_time, o), F("updateTime", &X::update_time, o),
      F("isDeleted", &X::is_deleted), F("paramType", &X::param_type, o));
}

// UserBadge, collection "user_badge_record": per category, when the user last viewed its
// showcase. One entry is set at a time under "showcaseLastViewTime.<category>".
struct UserBadge {
  std::string id{};
  std::map<std::string, Time> showcase_last_view_time{};
};
constexpr auto CodecFields(const UserBadge*) {
  using namespace mongodb::codec;
  return std::make_tuple(
      F("_id", &UserBadge::id, kOmitEmpty),
      F("showcaseLastViewTime", &UserBadge::showcase_last_view_time, kOmitEmpty));
}

// ShowcaseBadge, collection "showcase_badge_record", written outside the system. The documents
// also carry "agentName" (found by it), which this record does not read.
struct ShowcaseBadge {
  std::string id{};
  Time update_time{};
};
constexpr auto CodecFields(const ShowcaseBadge*) {
  using namespace mongodb::codec;
  return std::make_tuple(F("_id", &ShowcaseBadge::id, kOmitEmpty),
                         F("updateTime", &ShowcaseBadge::update_time));
}
inline constexpr std::string_view kShowcaseBadgeAgentNameKey = "agentName";

// IdSeq, collection "id_seq": one counter per namespace.
struct IdSeq {
  std::string id{};
  int64_t seq = 0;
};
constexpr auto CodecFields(const IdSeq*) {
  using namespace mongodb::codec;
  return std::make_tuple(F("_id", &IdSeq::id, kOmitEmpty),
                         F("seq", &IdSeq::seq, kOmitEmpty | kInt64));
}

// One uploaded file, collection "upload_files" (written, never read by the system).
struct UploadRecord {
  std::string file_ext{};
  std::string cos_file{};
  int64_t size = 0;
  std::string uid{};
  std::string original_filename{};
  Time create_time{};
};
constexpr auto CodecFields(const UploadRecord*) {
  using namespace mongodb::codec;
  using U = UploadRecord;
  return std::make_tuple(F("fileExt", &U::file_ext), F("cosFile", &U::cos_file),
                         F("size", &U::size, kInt64), F("uid", &U::uid),
                         F("originalFilename", &U::original_filename),
                         F("createTime", &U::create_time));
}

}  // namespace kavrel::model

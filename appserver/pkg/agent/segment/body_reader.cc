/*
 * Turns the stored answer of a body segmentation into a status and two base64 images.
 * GetSegmentBodyDataAndStatus loads the task's document through GetImageSegmentBody, judges it,
 * and takes the images either from the document or, when it names a data file, from
 * GetSegmentBodyData. That function fetches the file and hands its text to DecodeSegmentBodyData.
 * An empty optional with an OK status means that there is nothing to use, which is distinct from
 * both the "Error" status and a failed call.
 */
#include "appserver/pkg/agent/segment/body_reader.h"

#include "absl/strings/match.h"
#include "appserver/internal/log/log.h"
#include "appserver/pkg/fileserver/fileserver.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "nlohmann/json.hpp"

namespace kavrel::segment {
namespace {

constexpr std::string_view kSuccess = "Success";
constexpr std::string_view kError = "Error";

// A JSON null leaves out untouched, so it counts the same as a missing key; any other non-string
// is an error.
absl::Status DecodeText(const nlohmann::json& v, std::optional<std::string>* out) {
  if (v.is_null()) return absl::OkStatus();
  if (!v.is_string()) return absl::InvalidArgumentError(std::string("expected a string, got ") + v.type_name());
  *out = v.get<std::string>();
  return absl::OkStatus();
}

absl::StatusOr<SegmentBodyData> DecodeSegmentBodyData(std::string_view body) {
  // With exceptions off, a syntax error comes back as a discarded value, which must be tested
  // before anything else is read from doc.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return absl::InvalidArgumentError("invalid JSON text");
  SegmentBodyData data;
  if (doc.is_null()) return data;
  if (!doc.is_object()) {
    return absl::InvalidArgumentError(std::string("cannot decode ") + doc.type_name() +
                                      " into segment body data");
  }
  // Walks every key because a lookup by name would respect case. Keys come in byte order, so when
  // two differ only in case the later one wins: with "Base64Mask":"b" and "base64Mask":"a" the
  // result is "a".
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    absl::Status s;
    if (absl::EqualsIgnoreCase(it.key(), "base64Mask")) s = DecodeText(it.value(), &data.base64_mask);
    if (absl::EqualsIgnoreCase(it.key(), "base64MaskedImage")) s = DecodeText(it.value(), &data.base64_masked_image);
    if (!s.ok()) return absl::InvalidArgumentError(it.key() + ": " + std::string(s.message()));
  }
  return data;
}

}  // namespace

absl::StatusOr<std::optional<model::ImageSegmentBody>> SegmentBodyServiceImpl::GetImageSegmentBody(
    mongo::Ctx ctx, std::string_view task_id) const {
  mongo::FindOneOptions options;
  options.sort = mongo::Doc{{"createTime", -1}};
  absl::StatusOr<model::ImageSegmentBody> found = mongodb::FindOneAs<model::ImageSegmentBody>(
      ctx, mongodb::MainDB().image_segment_body, mongo::Doc{{"_id", std::string(task_id)}}, options);
  // Must come before the general error check, since a missing document also arrives as a failed
  // status.
  if (mongodb::IsNoDocuments(found.status())) return std::optional<model::ImageSegmentBody>();
  if (!found.ok()) {
    log::Errorf("error occurred while query image segment , taskId:%v , err:%v", task_id,
                found.status());
    return found.status();
  }
  return std::optional<model::ImageSegmentBody>(*std::move(found));
}

absl::StatusOr<std::optional<SegmentBodyDataAndStatusResult>>
SegmentBodyServiceImpl::GetSegmentBodyDataAndStatus(mongo::Ctx ctx, std::string_view task_id) const {
  using Result = std::optional<SegmentBodyDataAndStatusResult>;
  absl::StatusOr<std::optional<model::ImageSegmentBody>> doc = GetImageSegmentBody(ctx, task_id);
  if (!doc.ok()) {
    log::Errorf("error occurred while query image segment , taskId:%v, err:%v", task_id, doc.status());
    return doc.status();
  }
  if (!doc->has_value()) return Result();
  const model::ImageSegmentBody& body = **doc;
  const bool missing_image = !body.base64_mask.has_value() || !body.base64_masked_image.has_value();
  // An error text wins even when both images are present. A missing image is a failure only
  // without a data file: a mask alone gives "Error", a mask alone plus a file key goes on to the
  // file.
  if (!body.error.empty() || (missing_image && !body.segment_data_cos_key.has_value())) {
    return Result(SegmentBodyDataAndStatusResult{std::string(kError), "", ""});
  }
  if (body.segment_data_cos_key.has_value()) {
    absl::StatusOr<SegmentBodyData> data = GetSegmentBodyData(*body.segment_data_cos_key);
    if (!data.ok()) return data.status();
    if (!data->base64_mask.has_value() || !data->base64_masked_image.has_value()) {
      log::Errorf("segment body data in cos are nil, taskId:%v, cosKey:%v, err:%v", task_id,
                  *body.segment_data_cos_key, nullptr);
      return Result();
    }
    // The fields are filled by position, masked image first and mask second; both are strings, so
    // a swap would still compile.
    return Result(SegmentBodyDataAndStatusResult{std::string(kSuccess), *data->base64_masked_image,
                                                 *data->base64_mask});
  }
  // Both optionals hold a value here: without a file key, a missing image has already returned
  // "Error" above.
  return Result(SegmentBodyDataAndStatusResult{std::string(kSuccess), *body.base64_masked_image,
                                               *body.base64_mask});
}

const SegmentBodyServiceImpl& SegmentBodyService() {
  static const SegmentBodyServiceImpl service;
  return service;
}

absl::StatusOr<SegmentBodyData> GetSegmentBodyData(std::string_view key) {
  // Get reads the whole answer within its time limit; its error (an outage the caller may try
  // again after) is passed on as it is.
  absl::StatusOr<std::string> body = fileserver::SegmentDataFileServer().Get(key);
  if (!body.ok()) return body.status();
  absl::StatusOr<SegmentBodyData> data = DecodeSegmentBodyData(*body);
  if (!data.ok()) {
    log::Errorf("Unmarshal segment body data error, key:%v, err:%v", key, data.status());
    // Replaces the decoder's kInvalidArgument, so callers can tell a broken file from a failed
    // read by the code alone.
    return absl::DataLossError(std::string(data.status().message()));
  }
  return data;
}

}  // namespace kavrel::segment

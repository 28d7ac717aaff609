/*
 * Stores uploaded pictures and masks and answers with JSON. Both upload methods pass the file
 * through uploadAndGetCosResp, which settles the extension from the decoded content before
 * anything is put in the file server. A picture then gets an upload record and a CDN address; a
 * mask is fetched back with the show image's size suffix, turned into a data URL and written to
 * the task. Failures to store or fetch are wrapped with an answer code on the way out.
 */
#include "appserver/biz/upload/upload.h"

#include <uuid/uuid.h>

#include <chrono>

#include "appserver/internal/log/log.h"
#include "appserver/pkg/agent/agent_task_service.h"
#include "appserver/pkg/fileserver/fileserver.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/driver/errors.h"
#include "appserver/pkg/mongodb/model/records.h"
#include "appserver/pkg/mongodb/model/words.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/tools/file_names.h"
#include "appserver/pkg/tools/image_download.h"
#include "appserver/pkg/tools/tools.h"

namespace kavrel::upload {
namespace {

constexpr std::string_view kMaskPrefix = "data:image/png;base64,";

std::string NewUuid() {
  uuid_t id;
  uuid_generate_random(id);
  // Room for the 36 characters of the text form and the NUL that uuid_unparse_lower writes after
  // them.
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

// A file that was not stored: the image-only refusal, or a failed put.
absl::Status NotStored(absl::Status failure) {
  // uploadAndGetCosResp gives InvalidArgument for refused content, so this kind gets the message
  // about images. It is tested before `failure` is moved away.
  if (absl::IsInvalidArgument(failure)) {
    return codes::WithCode(std::move(failure),
                           codes::WithKey(codes::ResParamError, i18n::kResUploadMustBeImage));
  }
  return codes::WithCode(std::move(failure), codes::ResParamError);
}

// An absent mask is written as an explicit null, since a $set that left the key out would keep the
// old mask. Other fields of the task are not touched.
absl::Status StoreMaskOnTask(const model::AgentTask& task, const std::optional<std::string>& mask) {
  mongo::Doc set;
  if (mask.has_value()) {
    set.AppendUtf8("requestParams.maskbase64", *mask);
  } else {
    set.AppendNull("requestParams.maskbase64");
  }
  set.AppendUtf8("requestParams.masktype", model::mask_type::kRgb);
  set.AppendDateTime("updateTime", std::chrono::system_clock::now());
  absl::Status saved = mongodb::MainDB()
                           .agent_task
                           .UpdateOne(mongo::Background(),
                                      mongo::Doc{{"_id", task.id}, {"isDeleted", false}},
                                      mongo::Doc{{"$set", set}})
                           .status();
  if (!saved.ok()) log::Errorf("save mask error,taskId:%v,err:%v", task.id.ToHex(), saved);
  return saved;
}

}  // namespace

absl::StatusOr<std::string> StoredExtension(std::string_view content) {
  // The whole picture is decoded (within the decoders' limits), so that a signature in front of
  // anything else is no picture.
  if (absl::StatusOr<tools::ImageSize> size = tools::DecodeImageSize(content); !size.ok()) {
    return size.status();
  }
  // Reached only after a full decode, so the extension is read from content known to be a picture.
  return std::string(tools::ImageExtension(content));
}

absl::StatusOr<StoredFile> uploadAndGetCosResp(const FilePart& file) {
  absl::StatusOr<std::string> ext = StoredExtension(file.content);
  if (!ext.ok()) {
    log::Warnf("upload refused, not an image,filename:%v,file size:%v,err:%v", file.filename,
               file.content.size(), ext.status());
    // The decoder's own error goes only to the log; NotStored relies on this status kind to tell a
    // refusal from other failures.
    return absl::InvalidArgumentError("only PNG, JPEG and WebP images are stored");
  }
  StoredFile stored;
  stored.file_ext = *std::move(ext);
  // The name is the random UUID plus the extension, so the client's filename plays no part in it.
  // The key that Put returns is the one kept.
  absl::StatusOr<std::string> key = fileserver::UploadFileServer().Put(
      NewUuid() + stored.file_ext, file.content, {.need_img_watermark = false});
  if (!key.ok()) {
    log::Errorf("upload file to cos error,err:%v", key.status());
    return key.status();
  }
  stored.new_filename = *std::move(key);
  return stored;
}

absl::StatusOr<nlohmann::ordered_json> UploadServiceImpl::UploadImageGetUrl(
    const FilePart& file, const std::string& uid) const {
  absl::StatusOr<StoredFile> stored = uploadAndGetCosResp(file);
  if (!stored.ok()) return NotStored(stored.status());
  log::Infof("Upload cos file done, filename:%v,file size:%v,response code:%v,response body:%v",
             stored->new_filename, file.content.size(), 0, "");
  model::UploadRecord record;
  record.file_ext = stored->file_ext;
  record.cos_file = stored->new_filename;
  record.size = static_cast<int64_t>(file.content.size());
  record.uid = uid;
  record.original_filename = tools::FileBaseName(file.filename);
  record.create_time = mongodb::codec::Time::Now();
  // The picture is already stored at this point, so a failed insert is ignored and the address is
  // still answered.
  mongodb::MainDB()
      .upload_record.InsertOne(mongo::Background(), mongodb::codec::ToBson(record))
      .IgnoreError();
  return nlohmann::ordered_json{{"image", tools::AddCdnPrefix(stored->new_filename)}};
}

absl::StatusOr<nlohmann::ordered_json> UploadServiceImpl::UploadMask(
    const FilePart& file, const std::string& uid, const std::string& task_id) const {
  absl::StatusOr<model::AgentTask> task =
      agent::AgentTaskService().GetTask(mongo::Background(), task_id);
  if (!task.ok()) return task.status();
  // Ownership is checked before the upload, so a denied caller stores no file.
  if (task->uid != uid) return codes::Error(codes::ResDenial);
  absl::StatusOr<StoredFile> stored = uploadAndGetCosResp(file);
  if (!stored.ok()) return NotStored(stored.status());
  // Both levels are optional and must be present before the dereference below.
  if (!task->request_params.has_value() || !task->request_params->show_image.has_value()) {
    return codes::Error(codes::WithKey(codes::ResFail, i18n::kResMustUploadImageBeforeUploadMask));
  }
  const std::string& show_image = *task->request_params->show_image;
  // Taken from the show image and put on the mask's address below, so that both are requested
  // under the same resolution limit.
  std::optional<tools::CdnImageSuffix> suffix = tools::GetResolutionLimitationSuffix(show_image);
  if (!suffix.has_value()) {
    log::Errorf("Can not get the resolution limitation of showImage:%v", show_image);
    return codes::Error(codes::ResFail);
  }
  absl::StatusOr<tools::DownloadedImage> image = tools::DownloadImageToBase64(
      tools::AddCdnImageSuffix(tools::AddCdnPrefix(stored->new_filename), *suffix));
  if (!image.ok()) return codes::WithCode(image.status(), codes::ResFail);
  log::Infof(
      "Upload mask file done,taskId:%v, filename:%v,file size:%v,response code:%v,response body:%v",
      task_id, stored->new_filename, file.content.size(), 0, "");
  // The data URL holds the image as fetched back, not the uploaded bytes; the same text goes to
  // the task and into the answer.
  const std::string mask = std::string(kMaskPrefix) + image->base64;
  if (absl::Status saved = StoreMaskOnTask(*task, mask); !saved.ok()) return MaskNotSaved(saved);
  return nlohmann::ordered_json{{"mask", mask}};
}

const UploadServiceImpl& UploadService() {
  static const UploadServiceImpl service;
  return service;
}

absl::Status SaveMaskOnTask(const model::AgentTask& task, const std::optional<std::string>& mask) {
  return StoreMaskOnTask(task, mask);
}

absl::Status MaskNotSaved(absl::Status failure) {
  // The error is examined before it is moved into the answer.
  if (mongo::IsDocumentTooLarge(failure)) {
    return codes::WithCode(std::move(failure),
                           codes::WithKey(codes::ResParamError, i18n::kResMaskTooLarge));
  }
  return codes::WithCode(std::move(failure), codes::ResParamError);
}

}  // namespace kavrel::upload

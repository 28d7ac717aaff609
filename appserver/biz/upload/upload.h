// Uploads of pictures and masks (`uploadService`): files go to the file store's "upload" kind.
//
//   absl::StatusOr<nlohmann::ordered_json> r =
//       upload::UploadService().UploadImageGetUrl(file, uid);
//   // {"image": "http://<origin>/nativefile/upload/<uuid>.png"}
//   absl::StatusOr<nlohmann::ordered_json> m =
//       upload::UploadService().UploadMask(file, uid, task_id);
//   // {"mask": "data:image/png;base64,..."}, also stored on the task
//
// A file is stored only when it is a PNG, JPEG or WebP picture the image decoders read whole
// (tools::DecodeImageSize, within their limits), under a new random UUID followed by the extension
// of the type it is: ".png", ".jpg" or ".webp", whatever the client named it, so that the file
// store's CDN serves every upload as the image it is. Anything else is refused with the parameter
// error and not stored.
//
// Thread-safety: no state.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "appserver/biz/codes/codes.h"
#include "appserver/pkg/mongodb/model/tasks.h"
#include "nlohmann/json.hpp"

namespace kavrel::upload {

// One uploaded file as the client sent it.
struct FilePart {
  std::string filename;  // as sent (a path is possible)
  std::string content;
};

// `uploadAndGetCosRespBack`.
struct StoredFile {
  std::string file_ext;
  std::string new_filename;  // the stored key
};

// The extension a file is stored under (see above), dot included; the decoder's error when the
// content is no picture it reads.
absl::StatusOr<std::string> StoredExtension(std::string_view content);

// Stores one file ("upload file to cos error,err:%v" on failure). kInvalidArgument, logged and
// with nothing stored, for a file that StoredExtension refuses.
absl::StatusOr<StoredFile> uploadAndGetCosResp(const FilePart& file);

class UploadServiceImpl {
 public:
  // Fails answering ResParamError when the file cannot be stored, {2002, "ResUploadMustBeImage"}
  // when it is no image. Records the upload in "upload_files" (its outcome does not change the
  // answer).
  absl::StatusOr<nlohmann::ordered_json> UploadImageGetUrl(const FilePart& file,
                                                           const std::string& uid) const;
  // Fails answering NoTask() for a missing task; ResFail for a malformed or empty task id or a
  // failed read;
  // ResDenial for another user's task; ResParamError when the file cannot be stored (as for an
  // image) or the task not updated ({2002, "ResMaskTooLarge"} when the mask would make the task
  // too large to store); {2001, "ResMustUploadImageBeforeUploadMask"} when the task has no show
  // image; ResFail when the show image has no known size suffix or the mask cannot be fetched
  // back as an image.
  absl::StatusOr<nlohmann::ordered_json> UploadMask(const FilePart& file, const std::string& uid,
                                                    const std::string& task_id) const;
};
const UploadServiceImpl& UploadService();

// Stores `mask` (null when absent) with mask type "rgb" and a new update time on the task
// (filter: its id and not deleted; no match is no error).
absl::Status SaveMaskOnTask(const model::AgentTask& task, const std::optional<std::string>& mask);

// A mask that could not be stored on its task: `failure` answering {2002, "ResMaskTooLarge"} when
// the task would grow beyond what the store keeps, else ResParamError.
absl::Status MaskNotSaved(absl::Status failure);

}  // namespace kavrel::upload

// The HTTP file-store client of `web` and `scheduler`: one IFileServer per kind of stored file,
// each bound to its upload address, read origin and key prefix from configuration.
//
//   kavrel::fileserver::Init(settings.fileserver);   // at start-up
//   absl::StatusOr<std::string> key = kavrel::fileserver::Text2ImgFileServer().Put(
//       uuid + ".png", png_bytes, {.need_img_watermark = false});
//   // *key == "nativefile/output/txt2img/<uuid>.png"; show it with tools::AddCdnPrefix(*key)
//
// Put sends one multipart/form-data POST (part "file", file name = the name, part type
// "application/octet-stream") to the kind's putHost; status 200 answers the key, the kind's prefix
// followed by the name; any other status is the error "upload failed with status: %v".
// Get reads getHost + "/" + key; any status but 200 is the error "request failed with status: %v".
// Each exchange, reading the body included, is bounded by 3 seconds. Errors are returned, never
// logged here.
//
// Names are checked before anything is sent, so that a name cannot leave its kind's folder: an
// empty name, "..", a backslash or a control character is refused with InvalidArgument, and so is
// "/" except for the segmentation-data kind, whose names are image paths (nested folders are
// allowed there, but still no "..", no leading "/" and no control characters).
//
// Thread-safety: the instances are created once by Init and are safe to use from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace kavrel::configs {
struct FileServerSettings;
struct FileStoreKindSettings;
}  // namespace kavrel::configs

namespace kavrel::fileserver {

struct PutFileOptions {
  // Whether the stored image should carry a watermark; this client does not act on it.
  bool need_img_watermark = false;
};

class IFileServer {
 public:
  virtual ~IFileServer() = default;
  // The stored bytes under `key` (a key that Put returned).
  virtual absl::StatusOr<std::string> Get(std::string_view key) const = 0;
  // Stores `body` under `name`; answers the key.
  virtual absl::StatusOr<std::string> Put(std::string_view name, std::string_view body,
                                          const PutFileOptions& options) const = 0;
};

enum class NamePolicy {
  kFlat,    // a plain file name
  kNested,  // a relative path of plain names
};

// OK when `name` may be stored under the policy; InvalidArgument naming the reason otherwise.
absl::Status ValidateName(std::string_view name, NamePolicy policy);

inline constexpr absl::Duration kExchangeLimit = absl::Seconds(3);

// nativeFileServer: the implementation over HTTP. `put_host` is used exactly as given.
std::unique_ptr<IFileServer> NewNativeFileServer(std::string put_host, std::string get_host,
                                                 std::string prefix,
                                                 NamePolicy policy = NamePolicy::kFlat,
                                                 absl::Duration limit = kExchangeLimit);

// Creates the five instances from `fileserver.<kind>.putHost`, `.getHost` and `.prefix`, then logs
// "Init native fileserver" at info.
void Init(const configs::FileServerSettings& settings);

// The instances (Init must have run).
const IFileServer& InferenceParamsFileServer();  // kind inferenceParams
const IFileServer& Text2ImgFileServer();         // kind text2img
const IFileServer& Img2ImgFileServer();          // kind img2img
const IFileServer& UploadFileServer();           // kind upload
const IFileServer& SegmentDataFileServer();      // kind segmentData (nested names)

}  // namespace kavrel::fileserver

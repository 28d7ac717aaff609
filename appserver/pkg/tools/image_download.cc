#include "appserver/pkg/tools/image_download.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "appserver/internal/log/log.h"
#include "appserver/pkg/tools/file_store_origins.h"
#include "appserver/pkg/tools/tools.h"
#include "base/base64.h"

namespace kavrel::tools {
namespace {

struct Body {
  std::string bytes;
  size_t max_bytes;
  bool too_large = false;
};

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  size_t n = size * count;
  if (body->bytes.size() + n > body->max_bytes) {
    body->too_large = true;
    return 0;  // aborts the transfer
  }
  body->bytes.append(data, n);
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

absl::StatusOr<std::string> DownloadImageBytes(std::string_view address,
                                               const DownloadImageOptions& options,
                                               std::string* url_out) {
  static std::once_flag curl_once;
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  absl::StatusOr<std::string> allowed = FileStoreAddress(address);
  const std::string url = allowed.ok() ? *allowed : AddCdnPrefix(address);
  if (url_out != nullptr) *url_out = url;
  if (!allowed.ok()) {
    log::Errorf("read image error,url:%v,err:%v", url, allowed.status());
    return allowed.status();
  }
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    absl::Status err = absl::InternalError("cannot create HTTP client");
    log::Errorf("read image error,url:%v,err:%v", url, err);
    return err;
  }
  Body body{{}, options.max_bytes};
  char curl_error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect could lead anywhere, the file store's own network included; the store answers its
  // pictures directly.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(absl::ToInt64Milliseconds(options.timeout)));
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, curl_error);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

  if (body.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    absl::Status err = absl::ResourceExhaustedError(
        "image larger than " + std::to_string(options.max_bytes) + " bytes");
    log::Errorf("read image error,url:%v,err:%v", url, err);
    return err;
  }
  // What the other side answered is logged; the error that travels on (into an execution's
  // stored error, towards users) says only what kind of failure it was.
  if (rc != CURLE_OK && status == 0) {
    std::string text = curl_error[0] != '\0' ? curl_error : curl_easy_strerror(rc);
    log::Errorf("read image error,url:%v,err:%v", url, text);
    return rc == CURLE_OPERATION_TIMEDOUT ? absl::DeadlineExceededError("image download timed out")
                                          : absl::UnavailableError("image download failed");
  }
  if (status != 200) {
    log::Errorf("read image error,url:%v,status:%v", url, status);
    return absl::UnavailableError("image download failed");
  }
  if (rc != CURLE_OK) {
    std::string text = curl_error[0] != '\0' ? curl_error : curl_easy_strerror(rc);
    log::Errorf("read image error,url:%v,err:%v", url, text);
    return rc == CURLE_OPERATION_TIMEDOUT ? absl::DeadlineExceededError("image download timed out")
                                          : absl::UnavailableError("image download failed");
  }
  return std::move(body.bytes);
}

absl::StatusOr<DownloadedImage> DownloadImageToBase64(std::string_view address,
                                                      const DownloadImageOptions& options) {
  std::string url;
  absl::StatusOr<std::string> bytes = DownloadImageBytes(address, options, &url);
  if (!bytes.ok()) return bytes.status();
  absl::StatusOr<ImageSize> size = DecodeImageSize(*bytes);
  if (!size.ok()) {
    log::Errorf("decode image error,url:%v,err:%v", url, size.status());
    return size.status();
  }
  return DownloadedImage{Base64Encode(*bytes), size->width, size->height};
}

}  // namespace kavrel::tools

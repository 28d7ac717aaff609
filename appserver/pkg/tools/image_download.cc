/*
 * Fetches a picture over HTTP and turns it into base64 text with its size. DownloadImageBytes
 * first has the address approved and completed, then makes one bounded curl request and sorts the
 * outcome into errors. DownloadImageToBase64 passes those bytes through DecodeImageSize before
 * encoding them. Each step logs its own failure, so callers up the chain just pass the status on.
 */
#include "appserver/pkg/tools/image_download.h"

#include "appserver/internal/log/log.h"
#include "appserver/pkg/tools/file_store_origins.h"
#include "appserver/pkg/tools/tools.h"
#include "base/base64.h"
#include "base/curl/curl.h"

namespace kavrel::tools {

absl::StatusOr<std::string> DownloadImageBytes(std::string_view address,
                                               const DownloadImageOptions& options,
                                               std::string* url_out) {
  absl::StatusOr<std::string> allowed = FileStoreAddress(address);
  const std::string url = allowed.ok() ? *allowed : AddCdnPrefix(address);
  // Set before the refusal below, so the caller learns the address even when nothing is fetched.
  // For a refused address the completed form serves only this and the log.
  if (url_out != nullptr) *url_out = url;
  if (!allowed.ok()) {
    log::Errorf("read image error,url:%v,err:%v", url, allowed.status());
    return allowed.status();
  }
  absl::StatusOr<curl::EasyPtr> easy =
      curl::NewEasy(url, absl::ToChronoMilliseconds(options.timeout));
  if (!easy.ok()) {
    log::Errorf("read image error,url:%v,err:%v", url, easy.status());
    return easy.status();
  }
  CURL* c = easy->get();
  curl::Body body{.limit = options.max_bytes};
  // A redirect could lead anywhere, the file store's own network included; the store answers its
  // pictures directly.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // curl gives up at once when the announced length is over the limit; the limit in body is there
  // for answers that announce none.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
  curl::CollectBody(c, &body);
  CURLcode rc = CURLE_OK;
  const absl::Status done = curl::Perform(c, Context::Background(), &rc);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

  // Tested first, since an oversized body also ends the transfer early and would otherwise be
  // reported as a general download failure.
  if (body.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    absl::Status err = absl::ResourceExhaustedError(
        "image larger than " + std::to_string(options.max_bytes) + " bytes");
    log::Errorf("read image error,url:%v,err:%v", url, err);
    return err;
  }
  // What the other side answered is logged; the error that travels on (into an execution's
  // stored error, towards users) says only what kind of failure it was.
  const auto failure = [&] {
    log::Errorf("read image error,url:%v,err:%v", url, done.message());
    return done.code() == absl::StatusCode::kDeadlineExceeded
               ? absl::DeadlineExceededError("image download timed out")
               : absl::UnavailableError("image download failed");
  };
  // Status 0 means no answer arrived. A failure after a status line is judged by the status first,
  // so a 404 that breaks off is logged as 404, and only a broken 200 reaches the last check.
  if (!done.ok() && status == 0) return failure();
  if (status != 200) {
    log::Errorf("read image error,url:%v,status:%v", url, status);
    return absl::UnavailableError("image download failed");
  }
  if (!done.ok()) return failure();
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

/*
 * Starts an upscale for a picture and reports the state of one already requested. Upscale2k checks
 * that the caller may use the picture, blocks in the upscale service until it has an outcome, then
 * sums the caller's remaining power and answers with cache headers. Upscale2kStatus only looks a
 * task up by its picture address.
 */
#include "appserver/http/handlers/upscale_routes.h"

#include "appserver/http/json_body.h"
#include "appserver/internal/log/log.h"
#include "appserver/pkg/agent/upscale/upscale.h"
#include "appserver/pkg/agent/upscale/upscale_web.h"
#include "appserver/pkg/power/power.h"
#include "appserver/pkg/tools/tools.h"
#include "base/context.h"

namespace kavrel::http {
namespace {

using mongodb::codec::F;

// 365 days in seconds: 365 * 24 * 3600 = 31536000, the same span as the 8760 hours used for
// Expires.
constexpr int64_t kCacheSeconds = 31536000;

struct ImageUpscaleRequest {
  std::string image;
  std::string id;
};
constexpr auto CodecFields(const ImageUpscaleRequest*) {
  return std::make_tuple(F("image", &ImageUpscaleRequest::image),
                         F("id", &ImageUpscaleRequest::id));
}

}  // namespace

// "GMT" is literal text in the format, so the time has to be rendered in UTC; another zone would
// put a wrong hour under that label.
std::string HttpDate(absl::Time t) {
  return absl::FormatTime("%a, %d %b %Y %H:%M:%S GMT", t, absl::UTCTimeZone());
}

void UpscaleHandler::Upscale2k(Context& c) const {
  absl::StatusOr<ImageUpscaleRequest> req = BindJson<ImageUpscaleRequest>(c.request().body());
  if (!req.ok()) {
    log::Errorf("parse request body error, err: %v", req.status());
    return WriteErrorResponse(c, codes::ResParamError);
  }
  const std::string uid = Uid(c).first;
  // Must come before UpscaleImage, which starts the work for this uid.
  if (!upscale::UpscaleWebService().CheckPermission(mongo::Background(), req->id, req->image, uid)) {
    log::Errorf("Doing upscale check permission error, unitId:%v, image:%v, uid:%v", req->id,
                req->image, uid);
    return WriteErrorResponse(c, codes::ResDenial);
  }
  log::Infof("Doing upscale check permission success. unitId:%v, image:%v, uid:%v", req->id,
             req->image, uid);
  // The request's own context never ends: a wait runs its rounds even when the page has gone.
  absl::StatusOr<model::UpscaleTask> task = upscale::UpscaleWebService().UpscaleImage(
      {.image = req->image,
       .uid = uid,
       .unit_id = req->id,
       .description = GetMessage(c, i18n::kUpscale2kImageDescription)},
      kavrel::Context::Background());
  if (!task.ok()) {
    // Two failures get answers of their own, lack of power and too many faces in the picture;
    // other failures share the general one.
    if (power::IsInsufficientBalance(task.status())) {
      return WriteErrorResponse(c, codes::ResInsufficientPowerError);
    }
    if (upscale::IsTooManyFaces(task.status())) {
      return WriteErrorResponse(c,
                                codes::WithKey(codes::ResFail, i18n::kResUpscaleImageTooManyFace));
    }
    return WriteErrorResponse(c, codes::ResFail);
  }
  // Summed after the upscale, so packages are read as they stand once it has finished. The picture
  // is already done by then, so a failed lookup reports 0 instead of failing the request.
  int64_t balance = 0;
  auto packages = power::UserPowerService().GetNotExpiredUserPowerPackages(mongo::Background(), uid);
  if (packages.ok()) {
    for (const model::UserPowerPackage& p : *packages) balance += p.balance;
  }
  // One reading of the clock serves both dates, which keeps Expires exactly 8760 hours after
  // Last-Modified. The headers are set only here, past the error returns, so failures do not carry
  // them.
  const absl::Time now = absl::Now();
  c.response().SetHeader("Cache-Control", "max-age=" + std::to_string(kCacheSeconds));
  c.response().SetHeader("Expires", HttpDate(now + absl::Hours(8760)));
  c.response().SetHeader("Last-Modified", HttpDate(now));
  WriteSuccessResponse(c, Json{{"image", task->result}, {"powerBalanceAmount", balance}});
}

void UpscaleHandler::Upscale2kStatus(Context& c) const {
  const std::string image = c.request().QueryOr("image");
  if (image.empty()) return WriteErrorResponse(c, codes::ResParamError);
  // The lookup key is the address with the CDN prefix applied, not the raw query value.
  auto task = upscale::UpscaleService().GetUpscaleTask(mongo::Background(), tools::AddCdnPrefix(image));
  if (!task.ok()) return WriteErrorResponse(c, codes::ResFail);
  // No task for this picture is a normal outcome: success without data, unlike a failed lookup
  // above.
  if (!task->has_value()) return WriteSuccessResponse(c);
  WriteSuccessResponse(c, Json{{"upscaleStatus", (*task)->status}});
}

}  // namespace kavrel::http

#include "appserver/http/handlers/routes.h"

#include "appserver/http/handlers/playground_routes.h"
#include "appserver/http/handlers/psd_routes.h"
#include "appserver/http/handlers/replica_routes.h"
#include "appserver/http/handlers/segment_routes.h"
#include "appserver/http/handlers/studio_routes.h"
#include "appserver/http/handlers/task_detail.h"
#include "appserver/http/handlers/task_list.h"
#include "appserver/http/handlers/task_routes.h"
#include "appserver/http/handlers/upload_routes.h"
#include "appserver/http/handlers/upscale_routes.h"
#include "appserver/http/handlers/user_routes.h"
#include "appserver/http/handlers/utility_routes.h"
#include "appserver/http/middleware/middleware.h"
#include "appserver/pkg/configs/settings.h"

namespace kavrel::http {
namespace {

// One object per handler type, shared by all requests.
template <typename H>
const H* Shared() {
  static const H handler;
  return &handler;
}

template <typename H>
HandlerFunc On(void (H::*method)(Context&) const) {
  return Bind(Shared<H>(), method);
}

constexpr RouteOptions kInline{.lane = Lane::kInline};
// Routes that wait on outside services run apart from the others.
constexpr RouteOptions kLong{.lane = Lane::kLongWorker};
// Routes that wait minutes for another program's outcome run apart from those.
constexpr RouteOptions kWait{.lane = Lane::kWait};
// Routes whose bodies carry pictures: uploads, and masks (and ControlNet pictures) as data URLs
// inside a task's parameters. Every other route takes small bodies only.
constexpr RouteOptions kPictures{.max_body_bytes = kLargestBody};
constexpr RouteOptions kLongPictures{.lane = Lane::kLongWorker, .max_body_bytes = kLargestBody};

}  // namespace

void InitRoutes(const configs::Settings& settings) {
  InitAuth(settings.web.auth);
  InitTaskDetail(settings.playground.detail_default_checkpoint);
  NewPromptSuggestionProxy(settings.services.prompt_suggesting_api);
}

void SetupRouter(Router& r) {
  r.Use({I18nMiddleware, Recovery(PanicHandler), ReplaceImageHost});

  r.GET("/healthStatus", {HealthStatus}, kInline);
  r.POST("/api/log", {AuthMiddleware(false), On(&NativeLogHandler::Log)}, kInline);
  r.GET("/api/v1/agent/segment", {AuthMiddleware(false), On(&SegmentHandler::GetSegment)});
  r.POST("/api/v1/agent/updateSegment", {AuthMiddleware(false), On(&SegmentHandler::UpdateSegment)});
  r.POST("/api/v1/agent/task/save", {AuthMiddleware(false), On(&SaveTaskHandler::SaveTask)},
         kPictures);
  r.POST("/api/v1/agent/task/saveMask", {AuthMiddleware(false), On(&SaveMaskHandler::SaveMask)},
         kPictures);
  r.POST("/api/v1/agent/task/rename", {AuthMiddleware(false), On(&TaskHandler::TaskRename)});
  r.GET("/api/v1/agent/task/detail", {AuthMiddleware(false), On(&TaskDetailHandler::TaskDetail)});
  r.POST("/api/v1/agent/task/list", {AuthMiddleware(false), On(&TaskListHandler::ListTask)});
  r.POST("/api/v1/agent/task/executions",
         {AuthMiddleware(false), On(&TaskExecutionListHandler::TaskExecutions)});
  r.POST("/api/v1/agent/task/executionStars",
         {AuthMiddleware(false), On(&ImgStatHandler::TaskExecutionStars)});
  r.GET("/api/v1/agent/task/replicableExecutions",
        {AuthMiddleware(false), On(&ReplicaTaskHandler::ReplicableExecutions)});
  r.GET("/api/v1/agent/task/executionFaceDetect",
        {AuthMiddleware(false), On(&ReplicaTaskHandler::FaceMaskCheck)});
  r.POST("/api/v1/agent/task/execute", {AuthMiddleware(false), On(&RunTaskHandler::RunTask)});
  r.POST("/api/v1/agent/task/delete", {AuthMiddleware(false), On(&TaskHandler::DelTask)});
  r.GET("/api/v1/agent/task/downloadPsd", {AuthMiddleware(false), On(&PsdHandler::DownloadPsd)}, kLong);
  // The upscale wait (up to 100 rounds of 2 s for the scheduler) holds its thread: a lane of its
  // own keeps the waits from taking the long lane's uploads, progress and downloads.
  r.POST("/api/v1/agent/task/upscale2k", {AuthMiddleware(false), On(&UpscaleHandler::Upscale2k)},
         kWait);
  r.GET("/api/v1/agent/task/upscale2kStatus",
        {AuthMiddleware(false), On(&UpscaleHandler::Upscale2kStatus)});
  r.POST("/api/v1/asset/upload/image", {AuthMiddleware(false), On(&UploadHandler::Upload)},
         kLongPictures);
  r.POST("/api/v1/asset/upload/mask", {AuthMiddleware(false), On(&UploadHandler::UploadMask)},
         kLongPictures);
  r.GET("/api/downloadImgName",
        {AuthMiddleware(false), On(&DownloadImgNameHandler::DownloadImgName)});
  r.POST("/api/v1/agent/task/suspend",
         {AuthMiddleware(true), On(&SuspendTaskHandler::SuspendTask)});
  r.GET("/api/v1/agent/playground/commonParams",
        {AuthMiddleware(false), On(&PlaygroundHandler::PlaygroundParams)}, kLong);
  r.GET("/api/v1/agent/playground/controllerParams",
        {AuthMiddleware(false), On(&PlaygroundHandler::ControllerParams)});
  r.GET("/api/v1/agent/playground/controllerModels",
        {AuthMiddleware(false), On(&PlaygroundHandler::ControllerModels)}, kLong);
  r.GET("/api/v1/agent/playground/adetailerParams",
        {AuthMiddleware(false), On(&PlaygroundHandler::ADetailerParams)});
  r.GET("/api/v1/agent/playground/hiresFixParams",
        {AuthMiddleware(false), On(&PlaygroundHandler::HriesFixParams)}, kLong);
  r.GET("/api/v1/agent/playground/controlnetDetect",
        {AuthMiddleware(false), On(&PlaygroundHandler::ControlnetDetect)}, kLong);
  r.GET("/api/v1/agent/playground/interrogate",
        {AuthMiddleware(false), On(&PlaygroundHandler::Interrogate)}, kLong);
  r.GET("/api/v1/agent/promptRecommand",
        {AuthMiddleware(false), On(&NativePromptRecommandHandler::NativePromptRecommand)}, kLong);
  r.GET("/api/v1/agent/listStudioCase",
        {AuthMiddleware(false), On(&StudioShowcaseHandler::ListStudioCase)});
  r.GET("/api/v1/agent/studioCaseDetail",
        {AuthMiddleware(false), On(&StudioShowcaseHandler::StudioCaseDetail)});
  r.POST("/api/v1/agent/viewRecord", {AuthMiddleware(false), On(&BadgeHandler::ViewRecord)});
  r.GET("/api/v1/agent/badge", {AuthMiddleware(false), On(&BadgeHandler::CheckBadge)});
  // A first star fetches and copies the image.
  r.POST("/api/v1/agent/starImage", {AuthMiddleware(false), On(&ImgStatHandler::StarImage)}, kLong);
  r.GET("/api/v1/agent/starImageToTaskInfo",
        {AuthMiddleware(false), On(&ImgStatHandler::StarImageToTaskInfo)});
  r.GET("/api/user", {AuthMiddleware(false), On(&UserHandler::UserInfo)});
  r.POST("/api/logout", {AuthMiddleware(false), On(&LogoutHandler::Logout)}, kInline);
  r.GET("/api/gpuInfo", {AuthMiddleware(false), On(&GpuInfoHandler::GetGpuInfo)}, kLong);
  r.GET("/api/progress", {AuthMiddleware(false), On(&ProgressHandler::Progress)}, kLong);
  r.GET("/api/logInfo", {AuthMiddleware(false), On(&NativeLogHandler::LogInfo)});
}

}  // namespace kavrel::http

// Studio cases: the user's starred images ("my_star") and the showcase ("excellent_example"),
// listed page by page and opened one at a time through `StudioShowcaseService`, whose member is
// chosen by a tag; and the badge that tells whether a category's showcase changed since the user
// last viewed it.
//
//   absl::StatusOr<std::vector<ListShowcaseResponse>> page = NewStudioCaseList(
//       mongo::Background(), "star", {.uid = uid, .agent_name = "model", .page = 2,
//                                     .page_size = 40, .offset = 3});
//   // up to page_size + 1 entries: one more than a page tells that another page follows
//
//   absl::Status s = MyStarService().DoStar(ctx, unit, image, /*is_star=*/true, uid, results);
//
// A star keeps a JPEG copy of the image in the upload file store (under a ".png" name, as the
// site expects), the run's picture and mask, and the display names of its parameters. Unstarring
// marks it deleted; starring again revives the same document without a new copy.
//
// Errors are returned as the store gives them, so callers can tell "no document" apart
// (mongodb::IsNoDocuments). Thread-safety: no state beyond configuration read at construction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "appserver/pkg/mongodb/codec/time.h"
#include "appserver/pkg/mongodb/driver/ctx.h"
#include "appserver/pkg/mongodb/model/records.h"
#include "appserver/pkg/mongodb/model/tasks.h"
#include "nlohmann/json.hpp"

namespace kavrel::studio_case {

// Tags of the two galleries.
inline constexpr std::string_view kTagStar = "star";
inline constexpr std::string_view kTagShowcase = "showcase";

// `ListStudioShowcaseRequest`.
struct ListStudioShowcaseRequest {
  std::string uid{};
  std::string agent_name{};  // empty: every category
  int64_t page = 0;
  int64_t page_size = 0;
  int64_t offset = 0;  // added to the skip from page 2 on (stars only)
};

// `ListShowcaseResponse`: every key always written.
struct ListShowcaseResponse {
  std::string id{};
  std::string show_image{};
  std::string image{};
  std::string task_id{};
  std::string execution_id{};
  std::string unit_id{};
};
nlohmann::ordered_json ToJson(const ListShowcaseResponse& r);

// `detailResponse`.
struct DetailResponse {
  std::string param_type{};
  std::string final_image{};
  std::string image{};
  std::string mask_base64{};
  bool is_submitted = false;
  std::optional<std::string> text_description{};
  std::optional<std::string> pos_prompt{};
  std::optional<std::string> neg_prompt{};
  std::optional<std::string> denoise_name{};
  std::optional<std::string> location_name{};
  std::optional<std::string> fashion_model_image{};
  std::vector<std::string> tag_names{};
};
nlohmann::ordered_json ToJson(const DetailResponse& r);

// One star of a task as the task page shows it (`getMyStarByTaskIdResponse` with its `result`).
struct StarResult {
  std::string id{};  // the unit id
  std::string final_image{};
  std::string preview_image{};
  int64_t page_number = 0;
  bool is_star = false;
  std::string status{};
  std::string upscale_status{};
};
struct MyStarByTaskResponse {
  std::string id{};
  std::string execution_id{};
  int64_t execute_seq = 0;
  std::string show_image{};
  std::string task_name{};
  std::vector<StarResult> result{};
  bool is_submitted = false;
};
nlohmann::ordered_json ToJson(const MyStarByTaskResponse& r);

// `studioShowcaseService`: one gallery.
class StudioShowcaseService {
 public:
  virtual ~StudioShowcaseService() = default;
  virtual absl::StatusOr<DetailResponse> Detail(mongo::Ctx ctx, std::string_view id,
                                                std::string_view uid) const = 0;
  // Up to page_size + 1 entries, newest first. A page below 1 fails in the store.
  virtual absl::StatusOr<std::vector<ListShowcaseResponse>> List(
      mongo::Ctx ctx, const ListStudioShowcaseRequest& req) const = 0;
};

// `myStarService`.
class MyStarServiceImpl : public StudioShowcaseService {
 public:
  explicit MyStarServiceImpl(bool image_watermark) : image_watermark_(image_watermark) {}

  // Stars (`is_star`) or unstars `final_image` (an absolute address) of `unit` (as CheckPermission
  // of the upscale web service returns it) for `uid`; `results` is the unit's result list with
  // the flag already applied. A first star copies the image and records the parameters; later
  // changes flip the existing star. The unit's results and the star change together in one
  // transaction; the copy is made before it. An unstar of an image that has no star only clears
  // the flag. A star of a unit that is deleted by then (its task was deleted, also while the copy
  // was made) answers the no-document error and stores nothing; a star the task's deletion does
  // not see yet conflicts with it, so no live star outlives its task.
  absl::Status DoStar(mongo::Ctx ctx, const model::AgentTaskExecutionUnit& unit,
                      const std::string& final_image, bool is_star, const std::string& uid,
                      const std::vector<model::AgentTaskExecutionUnitResult>& results) const;

  // The user's live star; the parse error of a malformed id, the no-document error otherwise.
  absl::StatusOr<model::MyStar> GetMyStarByIdAndUid(mongo::Ctx ctx, std::string_view id,
                                                    std::string_view uid) const;

  // The user's live stars of the task, oldest first, with the page of the execution list
  // (`execution_page_size` runs a page) on which each star's run stands. The task must be live
  // (the no-document error otherwise, also when there is no star).
  absl::StatusOr<std::vector<MyStarByTaskResponse>> GetMyStarByTaskIdAndUid(
      mongo::Ctx ctx, std::string_view task_id, std::string_view uid,
      int64_t execution_page_size) const;

  absl::StatusOr<DetailResponse> Detail(mongo::Ctx ctx, std::string_view id,
                                        std::string_view uid) const override;
  absl::StatusOr<std::vector<ListShowcaseResponse>> List(
      mongo::Ctx ctx, const ListStudioShowcaseRequest& req) const override;

  bool image_watermark() const { return image_watermark_; }

 private:
  absl::StatusOr<std::optional<mongo::ObjectId>> CheckExists(mongo::Ctx ctx,
                                                             const std::string& final_image,
                                                             const std::string& execution_id) const;
  absl::Status UpdateMystar(mongo::Ctx ctx, const model::AgentTaskExecutionUnit& unit,
                            const std::string& final_image, bool is_star,
                            const std::optional<mongo::ObjectId>& star,
                            const std::vector<model::AgentTaskExecutionUnitResult>& results) const;
  absl::Status NewMystar(mongo::Ctx ctx, const model::AgentTaskExecutionUnit& unit,
                         const std::string& final_image, const std::string& uid) const;
  absl::StatusOr<std::string> UploadCos(const std::string& final_image) const;

  bool image_watermark_ = false;
};
// The package-level instance, built on first use from `imageWatermark` (configs::Loaded()).
const MyStarServiceImpl& MyStarService();
// A fresh instance, reading `imageWatermark` again.
std::unique_ptr<MyStarServiceImpl> NewMyStarService();

// The page (counted from 1, newest run first, `page_size` runs a page) on which run `execute_seq`
// of a task with `execution_count` live runs stands.
int64_t CalculateExecutionPageNumber(int64_t execution_count, int64_t execute_seq,
                                     int64_t page_size);

// `excellentExampleService`: the showcase, the same for every user.
class ExcellentExampleServiceImpl : public StudioShowcaseService {
 public:
  absl::StatusOr<DetailResponse> Detail(mongo::Ctx ctx, std::string_view id,
                                        std::string_view uid) const override;
  // `offset` is not used.
  absl::StatusOr<std::vector<ListShowcaseResponse>> List(
      mongo::Ctx ctx, const ListStudioShowcaseRequest& req) const override;
};

// The gallery of `tag` ("star" or "showcase", exactly); any other tag fails (InvalidArgument)
// without touching the store.
absl::StatusOr<std::vector<ListShowcaseResponse>> NewStudioCaseList(
    mongo::Ctx ctx, std::string_view tag, const ListStudioShowcaseRequest& req);
absl::StatusOr<DetailResponse> NewStudioCaseDetail(mongo::Ctx ctx, std::string_view tag,
                                                   std::string_view id, std::string_view uid);

// Whether `agent_name` is one of the nine categories. Category names become part of a stored key
// path ("showcaseLastViewTime.<agent name>"), so nothing else may reach one.
bool IsKnownAgentName(std::string_view agent_name);

// `badegService` (spelled so).
class BadegServiceImpl {
 public:
  // Records now as the user's last view of the category's showcase (upsert of the user's one
  // document). InvalidArgument for a name that is not a category.
  absl::Status UpdateViewTime(mongo::Ctx ctx, std::string_view uid,
                              std::string_view agent_name) const;
  // The user's last view of the category; nullopt when there is none.
  absl::StatusOr<std::optional<mongodb::codec::Time>> GetLastViewTime(
      mongo::Ctx ctx, std::string_view uid, std::string_view agent_name) const;
  // When the category's showcase last changed; nullopt when it has no record.
  absl::StatusOr<std::optional<mongodb::codec::Time>> GetShowcaseUpdateTime(
      mongo::Ctx ctx, std::string_view agent_name) const;
};
const BadegServiceImpl& BadegService();

}  // namespace kavrel::studio_case

// The showcase member of the studio cases, the gallery selection and the JSON forms.
#include <array>

#include "appserver/internal/log/log.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/mongodb/model/words.h"
#include "appserver/pkg/studio_case/internal.h"
#include "appserver/pkg/studio_case/studio_case.h"
#include "appserver/pkg/tools/json_tools.h"
#include "appserver/pkg/tools/tools.h"

namespace kavrel::studio_case {
namespace {

using mongo::Doc;
using Json = nlohmann::ordered_json;
namespace pt = model::param_type;

using tools::PutOptional;
using tools::PutText;
using tools::PutTrue;

// The member for a tag; null for any other tag.
std::unique_ptr<StudioShowcaseService> NewMember(std::string_view tag) {
  // Each call builds a new member, owned by the caller.
  if (tag == kTagStar) return NewMyStarService();
  if (tag == kTagShowcase) return std::make_unique<ExcellentExampleServiceImpl>();
  return nullptr;
}

absl::Status UnknownTag(std::string_view tag) {
  return absl::InvalidArgumentError("unknown studio case tag: " + std::string(tag));
}

}  // namespace

namespace internal {

// `d.param_type` must be set before the call, since it selects what is copied. Without stored
// parameters, or with a type not listed here, the detail keeps its fields as they were.
void FillParams(DetailResponse& d, const std::optional<model::MyStatParams>& params) {
  if (!params.has_value()) return;
  const model::MyStatParams& p = *params;
  // Of the types handled here only this one takes over `denoise_name`; the image types below share
  // just the two prompts.
  if (d.param_type == pt::kPrompt) {
    d.pos_prompt = p.pos_prompt;
    d.neg_prompt = p.neg_prompt;
    d.denoise_name = p.denoise_name;
  } else if (d.param_type == pt::kTemplate) {
    d.location_name = p.location_name;
    d.fashion_model_image = p.fashion_model_image;
    d.tag_names = p.tag_names;
  } else if (d.param_type == pt::kText2Image || d.param_type == pt::kImage2Image) {
    d.pos_prompt = p.pos_prompt;
    d.neg_prompt = p.neg_prompt;
  } else if (d.param_type == pt::kTextDescription) {
    d.text_description = p.text_description;
  }
}

}  // namespace internal

Json ToJson(const ListShowcaseResponse& r) {
  // All six keys are written whatever their values, unlike the detail and star forms below, which
  // leave some out.
  return Json{{"id", r.id},         {"showImage", r.show_image},
              {"image", r.image},   {"taskId", r.task_id},
              {"executionId", r.execution_id}, {"unitId", r.unit_id}};
}

Json ToJson(const DetailResponse& r) {
  Json j = Json::object();
  PutText(j, "paramType", r.param_type);
  PutText(j, "finalImage", r.final_image);
  PutText(j, "image", r.image);
  PutText(j, "maskBase64", r.mask_base64);
  // Written even when false, so a client can rely on the key being there.
  j["isSubmitted"] = r.is_submitted;
  PutOptional(j, "textDescription", r.text_description);
  PutOptional(j, "posPrompt", r.pos_prompt);
  PutOptional(j, "negPrompt", r.neg_prompt);
  PutOptional(j, "denoiseName", r.denoise_name);
  PutOptional(j, "locationName", r.location_name);
  PutOptional(j, "fashionModelImage", r.fashion_model_image);
  if (!r.tag_names.empty()) j["tagNames"] = r.tag_names;
  return j;
}

Json ToJson(const MyStarByTaskResponse& r) {
  Json j = Json::object();
  PutText(j, "id", r.id);
  PutText(j, "executionId", r.execution_id);
  // A sequence number of 0 counts as not set and is left out.
  if (r.execute_seq != 0) j["executeSeq"] = r.execute_seq;
  PutText(j, "showImage", r.show_image);
  PutText(j, "taskName", r.task_name);
  // Without results the key is missing altogether, not an empty array.
  if (!r.result.empty()) {
    Json list = Json::array();
    for (const StarResult& s : r.result) {
      Json e = Json::object();
      PutText(e, "id", s.id);
      PutText(e, "finalImage", s.final_image);
      PutText(e, "previewImage", s.preview_image);
      // `CalculateExecutionPageNumber` returns 0 when the page size is not positive, and the key
      // then disappears here.
      if (s.page_number != 0) e["pageNumber"] = s.page_number;
      PutTrue(e, "isStar", s.is_star);
      PutText(e, "status", s.status);
      PutText(e, "upscaleStatus", s.upscale_status);
      list.push_back(std::move(e));
    }
    j["result"] = std::move(list);
  }
  j["isSubmitted"] = r.is_submitted;
  return j;
}

// Looks the entry up by its id alone; `uid` serves only the log lines.
absl::StatusOr<DetailResponse> ExcellentExampleServiceImpl::Detail(mongo::Ctx ctx,
                                                                  std::string_view id,
                                                                  std::string_view uid) const {
  // An id that is not a valid hex object id is refused here, before the store is asked.
  absl::StatusOr<mongo::ObjectId> oid = mongo::ObjectId::FromHex(id);
  if (!oid.ok()) {
    log::Errorf("query example detai failed, id:%v, uid:%v, err=%v", id, uid, oid.status());
    return oid.status();
  }
  absl::StatusOr<model::ExcellentExample> entry = mongodb::FindOneAs<model::ExcellentExample>(
      ctx, mongodb::MainDB().excellent_example, Doc{{"_id", *oid}});
  // A missing entry also ends here, and its status is passed on unchanged, so the caller can still
  // tell it from a failed query.
  if (!entry.ok()) {
    log::Errorf("query example detai failed, id:%v, uid:%v, err=%v", id, uid, entry.status());
    return entry.status();
  }
  DetailResponse d;
  d.param_type = entry->param_type;
  d.final_image = entry->final_image;
  d.image = entry->image;
  d.mask_base64 = entry->mask_base64;
  // Fixed for showcase entries; only a star has a submission status to read.
  d.is_submitted = false;
  internal::FillParams(d, entry->excellent_example_params);
  return d;
}

// Lists the entries that are not deleted, newest first, since object ids begin with their creation
// time.
absl::StatusOr<std::vector<ListShowcaseResponse>> ExcellentExampleServiceImpl::List(
    mongo::Ctx ctx, const ListStudioShowcaseRequest& req) const {
  Doc filter{{"isDeleted", false}};
  // An empty agent name means the entries of all agents.
  if (!req.agent_name.empty()) filter.AppendUtf8("agentName", req.agent_name);
  // One row more than the page is requested, so a page size of 20 can return 21 rows. The extra
  // row tells the caller that another page follows, and it is not removed here.
  absl::StatusOr<std::vector<model::ExcellentExample>> entries =
      internal::FindPage<model::ExcellentExample>(
          ctx, mongodb::MainDB().excellent_example, filter,
          {.sort = Doc{{"_id", -1}},
           .skip = tools::CalculatePageOffset(req.page, req.page_size),
           .limit = req.page_size + 1,
           .projection = Doc{{"_id", 1}, {"showImage", 1}}},
          "query excellent example failed, filter:%v, Error: %v");
  if (!entries.ok()) return entries.status();
  std::vector<ListShowcaseResponse> out;
  out.reserve(entries->size());
  for (const model::ExcellentExample& e : *entries) {
    // The projection fetched only these two fields; the other members of the response keep their
    // defaults.
    out.push_back({.id = e.id.ToHex(), .show_image = e.show_image});
  }
  return out;
}

absl::StatusOr<std::vector<ListShowcaseResponse>> NewStudioCaseList(
    mongo::Ctx ctx, std::string_view tag, const ListStudioShowcaseRequest& req) {
  // The member lives only for this call. That is enough because the list is returned by value.
  std::unique_ptr<StudioShowcaseService> member = NewMember(tag);
  if (!member) return UnknownTag(tag);
  return member->List(ctx, req);
}

absl::StatusOr<DetailResponse> NewStudioCaseDetail(mongo::Ctx ctx, std::string_view tag,
                                                   std::string_view id, std::string_view uid) {
  // The tag decides how `uid` is used: the star member searches by it, while the showcase member
  // only logs it.
  std::unique_ptr<StudioShowcaseService> member = NewMember(tag);
  if (!member) return UnknownTag(tag);
  return member->Detail(ctx, id, uid);
}

}  // namespace kavrel::studio_case

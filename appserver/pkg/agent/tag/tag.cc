/*
 * Reads tags from the store by id, either whole or reduced to their names. Both look-ups of
 * several ids go through one cursor loop, which decodes each document into the type asked for and
 * hands it to a callback that fills the result. The first query, cursor or decoding error ends the
 * loop, and the caller then gets that error instead of a partial list.
 */
#include "appserver/pkg/agent/tag/tag.h"

#include "appserver/internal/log/log.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/mongodb.h"

namespace kavrel::tag {
namespace {

// `tagsName`: the projection for tag names.
struct TagsName {
  std::string name;
};
constexpr auto CodecFields(const TagsName*) {
  using namespace mongodb::codec;
  return std::make_tuple(F("name", &TagsName::name, kOmitEmpty));
}

// Reads every tag with an id in `ids`, one document at a time, through `take`.
template <typename T, typename Take>
absl::Status ForEachTag(mongo::Ctx ctx, const std::vector<int64_t>& ids,
                        const std::optional<mongo::Doc>& projection, Take&& take) {
  // Refused here, before the store is asked.
  if (ids.empty()) return absl::InvalidArgumentError("tag ids is empty");
  mongo::Doc filter{{"_id", mongo::Doc{{"$in", mongo::Array::Of(ids)}}}};
  auto cursor = mongodb::MainDB().tags.Find(ctx, filter, {.projection = projection});
  if (!cursor.ok()) {
    log::Errorf("query tag err%v", cursor.status());
    return cursor.status();
  }
  while (true) {
    auto next = cursor->Next();
    if (!next.ok()) return next.status();
    // The end of the cursor is the only way out with success; ids without a document are not
    // reported.
    if (!next->has_value()) return absl::OkStatus();
    auto doc = mongodb::codec::FromBson<T>(**next);
    if (!doc.ok()) {
      log::Errorf("decode err=%v\n", doc.status());
      return doc.status();
    }
    // Moved out, so the callback owns the tag and can move it, or just its name, into the result.
    take(*std::move(doc));
  }
}

}  // namespace

absl::StatusOr<model::Img2ImgTag> Img2ImgTagServiceImpl::GetTagById(mongo::Ctx ctx, int64_t id) const {
  if (id <= 0) return absl::InvalidArgumentError("tag id must be greater then 0");
  auto found = mongodb::FindOneAs<model::Img2ImgTag>(ctx, mongodb::MainDB().tags, {{"_id", id}});
  // Logs a missing tag too, since NotFound is also a failed status.
  if (!found.ok()) log::Errorf("query tag err%v", found.status());
  return found;
}

absl::StatusOr<std::vector<model::Img2ImgTag>> Img2ImgTagServiceImpl::GetTagByIds(
    mongo::Ctx ctx, const std::vector<int64_t>& ids) const {
  std::vector<model::Img2ImgTag> out;
  absl::Status s = ForEachTag<model::Img2ImgTag>(ctx, ids, std::nullopt,
                                                 [&](model::Img2ImgTag t) { out.push_back(std::move(t)); });
  if (!s.ok()) return s;
  return out;
}

absl::StatusOr<std::vector<std::string>> Img2ImgTagServiceImpl::GetTagNamesByIds(
    mongo::Ctx ctx, const std::vector<int64_t>& ids) const {
  std::vector<std::string> out;
  // The projection keeps the rest of each tag from being sent, as only the name is used.
  absl::Status s = ForEachTag<TagsName>(ctx, ids, mongo::Doc{{"name", 1}},
                                        [&](TagsName t) { out.push_back(std::move(t.name)); });
  if (!s.ok()) return s;
  return out;
}

const Img2ImgTagServiceImpl& Img2ImgTagService() {
  static const Img2ImgTagServiceImpl service;
  return service;
}

}  // namespace kavrel::tag

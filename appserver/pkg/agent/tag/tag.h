// Tags ("tags", read only): settings and prompt rules a task may add.
//
//   auto names = tag::Img2ImgTagService().GetTagNamesByIds(ctx, task.tag_ids);
//
// Look-ups of several ids answer the documents in the store's order (not the ids' order); an id
// without a document is simply missing and a repeated id yields its document once.
// Thread-safety: no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "appserver/pkg/mongodb/driver/ctx.h"
#include "appserver/pkg/mongodb/model/accounts.h"

namespace kavrel::tag {

// `img2ImgTagService`.
class Img2ImgTagServiceImpl {
 public:
  // An id of 0 or below is refused without a query ("tag id must be greater then 0"); no
  // document gives a NotFound error.
  absl::StatusOr<model::Img2ImgTag> GetTagById(mongo::Ctx ctx, int64_t id) const;
  // An empty list is refused without a query ("tag ids is empty").
  absl::StatusOr<std::vector<model::Img2ImgTag>> GetTagByIds(mongo::Ctx ctx,
                                                             const std::vector<int64_t>& ids) const;
  absl::StatusOr<std::vector<std::string>> GetTagNamesByIds(mongo::Ctx ctx,
                                                            const std::vector<int64_t>& ids) const;
};

const Img2ImgTagServiceImpl& Img2ImgTagService();

}  // namespace kavrel::tag

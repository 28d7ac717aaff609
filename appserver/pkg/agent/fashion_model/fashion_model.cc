/*
 * Looks up one fashion model by its numeric id, turning ids below 1 away before the database is
 * asked and handing every other outcome, found or failed, back to the caller.
 */
#include "appserver/pkg/agent/fashion_model/fashion_model.h"

#include "appserver/internal/log/log.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/mongodb.h"

namespace kavrel::fashion_model {

absl::StatusOr<model::AgentFashionModel> GetFashionModelById(mongo::Ctx ctx, int64_t id) {
  if (id <= 0) return absl::InvalidArgumentError("FashionModel id must be greater then 0");
  auto found = mongodb::FindOneAs<model::AgentFashionModel>(ctx, mongodb::MainDB().fashion_models,
                                                            {{"_id", id}});
  if (!found.ok()) log::Errorf("query model err, id:%v, err:%v", id, found.status());
  return found;
}

}  // namespace kavrel::fashion_model

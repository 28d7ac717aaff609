#include "appserver/pkg/agent/fashion_model/fashion_model.h"

#include "appserver/internal/log/log.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/mongodb.h"

namespace kavrel::fashion_model {

absl::StatusOr<model::AgentFashionModel> GetFashionModelById(int64_t id) {
  if (id <= 0) return absl::InvalidArgumentError("FashionModel id must be greater then 0");
  mongo::Doc filter;
  filter.AppendInt64("_id", id);
  auto found = mongodb::MainDB().fashion_models.FindOne(filter);
  absl::Status err = !found.ok()           ? found.status()
                     : !found->has_value() ? absl::NotFoundError("mongo: no documents in result")
                                           : absl::OkStatus();
  if (err.ok()) {
    auto m = mongodb::codec::FromBson<model::AgentFashionModel>(**found);
    if (m.ok()) return m;
    err = m.status();
  }
  log::Errorf("query model err, id:%v, err:%v", id, err);
  return err;
}

}  // namespace kavrel::fashion_model

// Fashion models ("models", read only) that garment tasks may choose.
//
//   auto model = fashion_model::GetFashionModelById(ctx, task.fashion_model_id);
//
// Thread-safety: no state.
#pragma once

#include <cstdint>

#include "absl/status/statusor.h"
#include "appserver/pkg/mongodb/driver/ctx.h"
#include "appserver/pkg/mongodb/model/accounts.h"

namespace kavrel::fashion_model {

// An id of 0 or below is refused without a query ("FashionModel id must be greater then 0"); no
// document gives a NotFound error. Failures of the look-up are logged.
absl::StatusOr<model::AgentFashionModel> GetFashionModelById(mongo::Ctx ctx, int64_t id);

}  // namespace kavrel::fashion_model

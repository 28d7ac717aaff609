#include "appserver/pkg/user/user.h"

#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/mongodb.h"

namespace kavrel::user {

absl::StatusOr<model::MerchantDoc> UserServiceImpl::GetUserById(const std::string& user_id) const {
  if (user_id.empty()) return absl::InvalidArgumentError("param error");
  auto id = mongo::ObjectId::FromHex(user_id);
  if (!id.ok()) return id.status();
  mongo::Doc filter;
  filter.AppendObjectId("_id", *id);
  auto found = mongodb::MainDB().merchant_record.FindOne(filter);
  if (!found.ok()) return found.status();
  if (!found->has_value()) return absl::NotFoundError("mongo: no documents in result");
  return mongodb::codec::FromBson<model::MerchantDoc>(**found);
}

const UserServiceImpl& UserService() {
  static const UserServiceImpl service;
  return service;
}

}  // namespace kavrel::user

#include "appserver/pkg/user/user.h"

#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/mongodb.h"

namespace kavrel::user {

absl::StatusOr<model::MerchantDoc> UserServiceImpl::GetUserById(mongo::Ctx ctx, const std::string& user_id) const {
  if (user_id.empty()) return absl::InvalidArgumentError("param error");
  auto id = mongo::ObjectId::FromHex(user_id);
  if (!id.ok()) return id.status();
  return mongodb::FindOneAs<model::MerchantDoc>(ctx, mongodb::MainDB().merchant_record,
                                                {{"_id", *id}});
}

const UserServiceImpl& UserService() {
  static const UserServiceImpl service;
  return service;
}

}  // namespace kavrel::user

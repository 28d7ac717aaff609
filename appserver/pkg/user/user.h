// User accounts ("merchant", read only).
//
//   auto me = user::UserService().GetUserById(ctx, uid);
//
// Thread-safety: no state.
#pragma once

#include <string>

#include "absl/status/statusor.h"
#include "appserver/pkg/mongodb/driver/ctx.h"
#include "appserver/pkg/mongodb/model/accounts.h"

namespace kavrel::user {

// `userService`.
class UserServiceImpl {
 public:
  // An empty id is refused ("param error"), an id that is not 24 hexadecimal digits with the
  // parser's error; no document gives a NotFound error.
  absl::StatusOr<model::MerchantDoc> GetUserById(mongo::Ctx ctx, const std::string& user_id) const;

  // The account as the profile shows it: the document, and whether a Shopify shop is bound to
  // it (a "thirdParty.shopify" entry that is present and not null). Same errors as GetUserById.
  struct Profile {
    model::MerchantDoc user;
    bool bound_to_shopify = false;
  };
  absl::StatusOr<Profile> GetProfileById(mongo::Ctx ctx, const std::string& user_id) const;
};

const UserServiceImpl& UserService();

}  // namespace kavrel::user

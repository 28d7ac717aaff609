/*
 * Looks up merchant records in the main database by hexadecimal id, as a plain record or as a
 * profile that also tells whether a Shopify shop is bound. Both look-ups turn away an empty or
 * malformed id before querying, and pass on a failed step's status unchanged. Callers share the
 * one const instance from UserService().
 */
#include "appserver/pkg/user/user.h"

#include <optional>

#include "appserver/pkg/mongodb/codec/codec.h"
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

absl::StatusOr<UserServiceImpl::Profile> UserServiceImpl::GetProfileById(
    mongo::Ctx ctx, const std::string& user_id) const {
  if (user_id.empty()) return absl::InvalidArgumentError("param error");
  auto id = mongo::ObjectId::FromHex(user_id);
  if (!id.ok()) return id.status();
  // One read: decoded as a record, and looked at as stored to tell a null "shopify" entry (not
  // bound) from a present one, which the record's map cannot.
  absl::StatusOr<std::optional<mongo::Doc>> doc =
      mongodb::MainDB().merchant_record.FindOne(ctx, mongo::Doc{{"_id", *id}});
  if (!doc.ok()) return doc.status();
  // A read that succeeds can still find nothing: the status covers the query, the optional the
  // record.
  if (!doc->has_value()) return mongodb::ErrNoDocuments();
  absl::StatusOr<model::MerchantDoc> user = mongodb::codec::FromBson<model::MerchantDoc>(**doc);
  if (!user.ok()) return user.status();
  std::optional<mongo::Element> shopify = (*doc)->Find("thirdParty.shopify");
  return Profile{.user = *std::move(user),
                 .bound_to_shopify = shopify.has_value() && !shopify->IsNull()};
}

const UserServiceImpl& UserService() {
  // Built on the first call; the language makes that initialisation thread-safe.
  static const UserServiceImpl service;
  return service;
}

}  // namespace kavrel::user

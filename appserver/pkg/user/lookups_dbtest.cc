// Reference look-ups: users, tags and fashion models.
#include "appserver/pkg/agent/fashion_model/fashion_model.h"
#include "appserver/pkg/agent/tag/tag.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/mongodb/testing/test_store.h"
#include "appserver/pkg/user/user.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace kavrel {
namespace {

using ::testing::UnorderedElementsAre;

// The tests write through db_, while the services are never handed a database: the user look-ups
// find theirs through mongodb::MainDB(). The store must therefore be installed before a service is
// called, which SetUp does for each test.
class LookupsDbTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = &mongodb::testing::InstallTestMainDB("lookups"); }
  mongodb::KavrelMongoDB* db_ = nullptr;
};

TEST_F(LookupsDbTest, Users) {
  model::MerchantDoc m;
  m.id = mongo::ObjectId::Generate();
  m.email = "a@b.c";
  m.allow_nsfw = true;
  ASSERT_TRUE(db_->merchant_record.InsertOne(mongo::Background(), mongodb::codec::ToBson(m)).ok());
  auto got = user::UserService().GetUserById(mongo::Background(), m.id.ToHex());
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(got->email, "a@b.c");
  EXPECT_TRUE(got->allow_nsfw);

  // An empty id has its own message, given before any attempt to parse it.
  EXPECT_EQ(user::UserService().GetUserById(mongo::Background(), "").status().message(), "param error");
  // One character short of the 24 hex digits of an ObjectId, so parsing fails and no query is
  // made.
  EXPECT_EQ(user::UserService().GetUserById(mongo::Background(), std::string(23, 'a')).status().code(),
            absl::StatusCode::kInvalidArgument);
  // A freshly generated id is well formed but belongs to no record, which reaches the not-found
  // path.
  EXPECT_TRUE(absl::IsNotFound(
      user::UserService().GetUserById(mongo::Background(), mongo::ObjectId::Generate().ToHex()).status()));
}

TEST_F(LookupsDbTest, ProfileTellsABoundShopifyShopFromANullEntry) {
  // The entries are written as raw documents, not through MerchantDoc, so that a null "shopify"
  // reaches the store as null. Present but null must count as unbound, just like absent.
  struct Case {
    std::string name;
    mongo::Doc third_party;
    bool bound;
  } cases[] = {
      {"no entries", mongo::Doc{}, false},
      {"null shopify", mongo::Doc{{"shopify", nullptr}}, false},
      {"bound shopify", mongo::Doc{{"shopify", mongo::Doc{{"shop", "s.myshopify.com"}}}}, true},
  };
  for (const Case& c : cases) {
    // A new id for each case keeps its record apart from those inserted by earlier rounds.
    const mongo::ObjectId id = mongo::ObjectId::Generate();
    ASSERT_TRUE(db_->merchant_record
                    .InsertOne(mongo::Background(), mongo::Doc{{"_id", id},
                                                               {"email", "p@q.r"},
                                                               {"thirdParty", c.third_party}})
                    .ok());
    auto got = user::UserService().GetProfileById(mongo::Background(), id.ToHex());
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.status();
    EXPECT_EQ(got->user.email, "p@q.r") << c.name;
    EXPECT_EQ(got->bound_to_shopify, c.bound) << c.name;
  }
  EXPECT_EQ(user::UserService().GetProfileById(mongo::Background(), "").status().message(),
            "param error");
  // A missing profile is checked as the no-documents error, which GetProfileById returns itself
  // when the read finds nothing.
  EXPECT_TRUE(mongodb::IsNoDocuments(
      user::UserService().GetProfileById(mongo::Background(), mongo::ObjectId::Generate().ToHex())
          .status()));
}

TEST_F(LookupsDbTest, TagsComeInStoreOrderWithoutMissingOrRepeatedIds) {
  for (int id : {1, 2, 3}) {
    model::Img2ImgTag t;
    t.id = id;
    t.name = "tag" + std::to_string(id);
    ASSERT_TRUE(db_->tags.InsertOne(mongo::Background(), mongodb::codec::ToBson(t)).ok());
  }
  // Of the four ids, 99 is not stored and 3 comes twice, so two tags remain.
  auto tags = tag::Img2ImgTagService().GetTagByIds(mongo::Background(), {3, 1, 99, 3});
  ASSERT_TRUE(tags.ok()) << tags.status();
  ASSERT_EQ(tags->size(), 2u);
  auto names = tag::Img2ImgTagService().GetTagNamesByIds(mongo::Background(), {3, 1, 99});
  ASSERT_TRUE(names.ok());
  EXPECT_THAT(*names, UnorderedElementsAre("tag1", "tag3"));
  // Ids that match nothing give an empty list, whereas asking with no ids at all is an error, as
  // the next check shows.
  EXPECT_TRUE(tag::Img2ImgTagService().GetTagNamesByIds(mongo::Background(), {99})->empty());

  EXPECT_EQ(tag::Img2ImgTagService().GetTagNamesByIds(mongo::Background(), {}).status().message(), "tag ids is empty");
  // 0 is refused as an argument, while 7 further down is a valid id with no tag. The messages are
  // compared to the letter, so a change of wording in the service has to be made here too.
  EXPECT_EQ(tag::Img2ImgTagService().GetTagById(mongo::Background(), 0).status().message(),
            "tag id must be greater then 0");
  EXPECT_EQ(tag::Img2ImgTagService().GetTagById(mongo::Background(), 2)->name, "tag2");
  EXPECT_TRUE(absl::IsNotFound(tag::Img2ImgTagService().GetTagById(mongo::Background(), 7).status()));
}

TEST_F(LookupsDbTest, FashionModels) {
  model::AgentFashionModel m;
  m.id = 5;
  m.gender = "female";
  m.checkpoint = "realistic.safetensors";
  ASSERT_TRUE(db_->fashion_models.InsertOne(mongo::Background(), mongodb::codec::ToBson(m)).ok());
  // Reads through the result without checking it first, so this line relies on the insert above
  // having succeeded.
  EXPECT_EQ(fashion_model::GetFashionModelById(mongo::Background(), 5)->checkpoint, "realistic.safetensors");
  // -1 fails the range check with its own message; 6 passes it but is not stored, since only 5 was
  // inserted.
  EXPECT_EQ(fashion_model::GetFashionModelById(mongo::Background(), -1).status().message(),
            "FashionModel id must be greater then 0");
  EXPECT_TRUE(absl::IsNotFound(fashion_model::GetFashionModelById(mongo::Background(), 6).status()));
}

}  // namespace
}  // namespace kavrel

/*
 * Runs the template lookups against a test database holding two templates of one agent: id 1 with
 * version v1.0 and isDeleted 0, and id 2 with version v2.0 and isDeleted 1.
 */
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/mongodb/testing/test_store.h"
#include "appserver/pkg/template/template.h"
#include "gtest/gtest.h"

namespace kavrel::tmpl {
namespace {

TEST(LocationService, LookupsByIdAndBySpecialType) {
  auto& db = mongodb::testing::InstallTestMainDB("template");
  for (auto [id, version, deleted] : {std::tuple{1, "v1.0", 0}, std::tuple{2, "v2.0", 1}}) {
    // isDeleted is stored as a number because the lookup that leaves out deleted templates matches
    // the number 0.
    mongo::Doc doc{{"_id", int64_t{id}},
                   {"name", "t" + std::to_string(id)},
                   {"agentName", "accessory"},
                   {"agentVersion", version},
                   {"type", "default"},
                   {"isDeleted", deleted}};
    ASSERT_TRUE(db.locations.InsertOne(mongo::Background(), doc).ok());
  }
  EXPECT_EQ(LocationService().GetLocationById(mongo::Background(), 2, true)->name, "t2");
  EXPECT_TRUE(absl::IsNotFound(LocationService().GetLocationById(mongo::Background(), 2, false).status()));
  EXPECT_EQ(LocationService().GetLocationById(mongo::Background(), 1, false)->name, "t1");
  EXPECT_TRUE(absl::IsNotFound(LocationService().GetLocationById(mongo::Background(), 9, true).status()));

  auto by_default = LocationService().GetSpecialTemplateIdByAgentAndVersionAndType(mongo::Background(), "accessory", "", "default");
  // Stops the test here when nothing was found, since the next line dereferences the optional.
  ASSERT_TRUE(by_default.has_value());
  EXPECT_EQ(by_default->id, 1) << "an empty version means v1.0";
  // This lookup does not filter on isDeleted: template 2 is returned although it is marked
  // deleted.
  EXPECT_EQ(LocationService().GetSpecialTemplateIdByAgentAndVersionAndType(mongo::Background(), "accessory", "v2.0", "default")->id, 2);
  EXPECT_FALSE(LocationService().GetSpecialTemplateIdByAgentAndVersionAndType(mongo::Background(), "accessory", "v1.0", "prompt"));
}

}  // namespace
}  // namespace kavrel::tmpl

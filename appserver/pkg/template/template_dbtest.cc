#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/mongodb/testing/test_store.h"
#include "appserver/pkg/template/template.h"
#include "gtest/gtest.h"

namespace kavrel::tmpl {
namespace {

TEST(LocationService, LookupsByIdAndBySpecialType) {
  auto& db = mongodb::testing::InstallTestMainDB("template");
  for (auto [id, version, deleted] : {std::tuple{1, "v1.0", 0}, std::tuple{2, "v2.0", 1}}) {
    mongo::Doc doc;
    doc.AppendInt64("_id", id)
        .AppendUtf8("name", "t" + std::to_string(id))
        .AppendUtf8("agentName", "accessory")
        .AppendUtf8("agentVersion", version)
        .AppendUtf8("type", "default")
        .AppendInt32("isDeleted", deleted);
    ASSERT_TRUE(db.locations.InsertOne(doc).ok());
  }
  EXPECT_EQ(LocationService().GetLocationById(2, true)->name, "t2");
  EXPECT_TRUE(absl::IsNotFound(LocationService().GetLocationById(2, false).status()));
  EXPECT_EQ(LocationService().GetLocationById(1, false)->name, "t1");
  EXPECT_TRUE(absl::IsNotFound(LocationService().GetLocationById(9, true).status()));

  auto by_default = LocationService().GetSpecialTemplateIdByAgentAndVersionAndType("accessory", "", "default");
  ASSERT_TRUE(by_default.has_value());
  EXPECT_EQ(by_default->id, 1) << "an empty version means v1.0";
  EXPECT_EQ(LocationService().GetSpecialTemplateIdByAgentAndVersionAndType("accessory", "v2.0", "default")->id, 2);
  EXPECT_FALSE(LocationService().GetSpecialTemplateIdByAgentAndVersionAndType("accessory", "v1.0", "prompt"));
}

}  // namespace
}  // namespace kavrel::tmpl

/*
 * Takes one record through its life against the test database: absent, created, refused as a
 * duplicate, failed, queued again and deleted. The steps share the id "e1" and each builds on the
 * state left by the one before, so their order matters.
 */
#include "appserver/pkg/face_mask_check/face_mask_check.h"

#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/mongodb/testing/test_store.h"
#include "gtest/gtest.h"

namespace kavrel::face_mask_check {
namespace {

using mongo::Doc;

class FaceMaskCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { mongodb::testing::InstallTestMainDB("face_mask"); }
  // Reads by _id alone, without the isDeleted filter of the service, so it shows what is really
  // stored. The record must exist, as value() does not return on an error.
  static model::FaceDetectTask Stored(const std::string& id) {
    return mongodb::FindOneAs<model::FaceDetectTask>(
               mongo::Background(), mongodb::MainDB().face_detect_task, Doc{{"_id", id}})
        .value();
  }
};

TEST_F(FaceMaskCheckTest, RecordLifecycle) {
  const FaceMaskServiceImpl& svc = FaceMaskService();
  EXPECT_FALSE(svc.GetFaceDetTask(mongo::Background(), "e1").value().has_value());

  ASSERT_TRUE(svc.NewFaceDetTask(mongo::Background(), "e1", "nativefile/a.png", "data:m").ok());
  model::FaceDetectTask made = Stored("e1");
  EXPECT_EQ(made.status, "Pending");
  EXPECT_EQ(made.image, "nativefile/a.png");
  EXPECT_EQ(made.mask_base64, "data:m");
  EXPECT_FALSE(made.create_time.IsZero());
  // One record per execution.
  EXPECT_FALSE(svc.NewFaceDetTask(mongo::Background(), "e1", "other", "other").ok());

  // Only a failed record is queued again.
  EXPECT_FALSE(svc.ReDetFailedTask(mongo::Background(), "e1").ok());
  // Written straight to the collection, because the service has no call of its own that stores an
  // error text.
  ASSERT_TRUE(mongodb::MainDB().face_detect_task.UpdateOne(
      mongo::Background(), Doc{{"_id", "e1"}},
      Doc{{"$set", Doc{{"status", "Failed"}, {"error", "worker crashed"}}}}).ok());
  ASSERT_TRUE(svc.ReDetFailedTask(mongo::Background(), "e1").ok());
  EXPECT_EQ(Stored("e1").status, "Pending");
  // The call above has already moved the record to "Pending", so a repeat finds no "Failed"
  // record.
  EXPECT_FALSE(svc.ReDetFailedTask(mongo::Background(), "e1").ok());

  // A deleted record is not seen.
  ASSERT_TRUE(mongodb::MainDB().face_detect_task.UpdateOne(
      mongo::Background(), Doc{{"_id", "e1"}}, Doc{{"$set", Doc{{"isDeleted", true}}}}).ok());
  EXPECT_FALSE(svc.GetFaceDetTask(mongo::Background(), "e1").value().has_value());
}

}  // namespace
}  // namespace kavrel::face_mask_check

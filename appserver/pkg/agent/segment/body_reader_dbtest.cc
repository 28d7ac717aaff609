#include "appserver/pkg/agent/segment/body_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "appserver/internal/log/log.h"
#include "appserver/pkg/agent/executor/testing/world.h"
#include "appserver/pkg/mongodb/mongodb.h"

namespace kavrel::segment {
namespace {

using Result = std::optional<SegmentBodyDataAndStatusResult>;

class BodyReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { world_ = &executor::testing::SetUpWorld("segment_body"); }

  // Stores _id as the hex string and not as an ObjectId, because the reader looks the task up by
  // string.
  std::string Seed(const mongo::Doc& fields) {
    const std::string task = mongo::ObjectId::Generate().ToHex();
    mongo::Doc doc{{"_id", task}};
    doc.Concat(fields);
    EXPECT_TRUE(mongodb::MainDB().image_segment_body.InsertOne(mongo::Background(), doc).ok());
    return task;
  }
  absl::StatusOr<Result> Read(const std::string& task) {
    return SegmentBodyService().GetSegmentBodyDataAndStatus(mongo::Background(), task);
  }

  executor::testing::World* world_ = nullptr;
};

TEST_F(BodyReaderTest, ImagesFromTheDocument) {
  auto none = Read(mongo::ObjectId::Generate().ToHex());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  auto ok = Read(Seed(mongo::Doc{{"base64Mask", "m"}, {"base64MaskedImage", "mi"}}));
  ASSERT_TRUE(ok.ok() && ok->has_value());
  EXPECT_EQ((*ok)->status, "Success");
  EXPECT_EQ((*ok)->base64_mask, "m");
  EXPECT_EQ((*ok)->base64_masked_image, "mi");

  // The first document has both images, yet its error text decides; the second has no error text,
  // but its null image counts as missing and it names no file.
  for (const mongo::Doc& failed : {mongo::Doc{{"error", "no body"}, {"base64Mask", "m"}, {"base64MaskedImage", "mi"}},
                                   mongo::Doc{{"base64Mask", "m"}, {"base64MaskedImage", nullptr}}}) {
    auto r = Read(Seed(failed));
    ASSERT_TRUE(r.ok() && r->has_value());
    EXPECT_EQ((*r)->status, "Error");
    EXPECT_EQ((*r)->base64_masked_image, "");
  }
}

TEST_F(BodyReaderTest, ImagesFromTheDataFile) {
  // The odd case of both keys is deliberate: it shows that they are matched without regard to
  // case.
  world_->files->PutFile("nativestorage/body/a.json", R"({"Base64Mask": "fm", "base64maskedimage": "fmi"})");
  auto r = Read(Seed(mongo::Doc{{"base64Mask", nullptr}, {"base64MaskedImage", nullptr},
                                {"segmentDataCosKey", "nativestorage/body/a.json"}}));
  ASSERT_TRUE(r.ok()) << r.status();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->status, "Success");
  EXPECT_EQ((*r)->base64_mask, "fm");
  EXPECT_EQ((*r)->base64_masked_image, "fmi");

  world_->files->PutFile("nativestorage/body/half.json", R"({"base64Mask": "fm"})");
  r = Read(Seed(mongo::Doc{{"segmentDataCosKey", "nativestorage/body/half.json"}}));
  ASSERT_TRUE(r.ok());
  // Half a file gives an empty result and not "Error", the same answer as for a task without a
  // document.
  EXPECT_FALSE(r->has_value());

  // A file-store failure comes back as it is; a broken file is data loss.
  r = Read(Seed(mongo::Doc{{"segmentDataCosKey", "nativestorage/body/missing.json"}}));
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(absl::IsDataLoss(r.status())) << r.status();
  EXPECT_THAT(std::string(r.status().message()), ::testing::HasSubstr("404"));
  // The file is found and read, so only the decoding fails, and that is what turns into kDataLoss.
  world_->files->PutFile("nativestorage/body/bad.json", "<html>");
  r = Read(Seed(mongo::Doc{{"segmentDataCosKey", "nativestorage/body/bad.json"}}));
  EXPECT_TRUE(absl::IsDataLoss(r.status())) << r.status();
}

}  // namespace
}  // namespace kavrel::segment

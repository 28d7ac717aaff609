// The asynchronous-task publisher against the MongoDB stand-in.
#include "appserver/pkg/async_task/publisher.h"

#include <gtest/gtest.h>

#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/model/records.h"
#include "appserver/pkg/mongodb/model/words.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/mongodb/testing/test_store.h"
#include "nlohmann/json.hpp"

namespace kavrel::async_task {
namespace {

namespace task_type = model::async_task_type;

// The suite shares one database and nothing here clears it between tests. Record ids are unique,
// so every test needs a business id that no other test publishes under the same task type.
class PublisherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = &mongodb::testing::InstallTestMainDB("async_task"); }

  // The read has two layers: the outer status says whether the query worked, the inner optional
  // whether a record matched. A failed query returns nullopt too, but the EXPECT has by then
  // failed the test, so it cannot pass as a missing record.
  static std::optional<mongo::Doc> Stored(const std::string& id) {
    auto doc = db_->async_task.FindOne(mongo::Background(), {{"_id", id}});
    EXPECT_TRUE(doc.ok()) << doc.status();
    return doc.ok() ? *doc : std::nullopt;
  }

  static mongodb::KavrelMongoDB* db_;
};
mongodb::KavrelMongoDB* PublisherTest::db_ = nullptr;

TEST_F(PublisherTest, WritesAPendingRecordUnderTypeAndBusinessId) {
  const std::string exec_id = mongo::ObjectId::Generate().ToHex();
  auto id = PublishTask(mongo::Background(), task_type::kPreProcess, exec_id, std::nullopt,
                        PublishOptions{.max_retry = 3});
  ASSERT_TRUE(id.ok()) << id.status();
  EXPECT_EQ(*id, "AgentTaskExecution_PreProcess_" + exec_id);
  auto doc = Stored(*id);
  ASSERT_TRUE(doc.has_value());
  // Decoding checks the typed fields, while the raw document is kept for the checks below, since
  // only it can tell an absent key from an empty or zero value.
  auto record = mongodb::codec::FromBson<model::AsyncTask>(*doc);
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->biz_id, exec_id);
  EXPECT_EQ(record->task_type, "AgentTaskExecution_PreProcess");
  EXPECT_EQ(record->status, "Pending");
  EXPECT_EQ(record->max_retry, 3);
  EXPECT_FALSE(record->create_time.IsZero());
  // Both fields must hold one and the same instant; two separate clock readings could differ.
  EXPECT_EQ(record->create_time, record->update_time);
  EXPECT_FALSE(doc->Has("queue"));
  EXPECT_FALSE(doc->Has("payload"));
  EXPECT_FALSE(doc->Has("retryTimes"));
  EXPECT_FALSE(doc->Has("finishTime"));
  // Unlike the keys above, this one must be stored even though its value is false.
  EXPECT_EQ(*doc->GetBool("isDeleted"), false);
}

TEST_F(PublisherTest, WithoutOptionsNoQueueOrMaxRetryAndPayloadAsJson) {
  const std::string url = "http://x/a_b_c.png";  // underscores are kept as they are
  auto id = PublishTask(mongo::Background(), task_type::kUpScale, url,
                        nlohmann::json{{"scale", 2}}, std::nullopt);
  ASSERT_TRUE(id.ok()) << id.status();
  EXPECT_EQ(*id, "UpScale_http://x/a_b_c.png");
  auto doc = Stored(*id);
  ASSERT_TRUE(doc.has_value());
  EXPECT_FALSE(doc->Has("queue"));
  // Without options the key is left out, not written as 0.
  EXPECT_FALSE(doc->Has("maxRetry"));
  // The payload is a string holding JSON text, not a nested document.
  EXPECT_EQ(*doc->GetUtf8("payload"), R"({"scale":2})");

  auto queued = PublishTask(mongo::Background(), task_type::kSegmenting, "q", std::nullopt,
                            PublishOptions{.queue = "gpu", .max_retry = 1});
  ASSERT_TRUE(queued.ok());
  EXPECT_EQ(*Stored(*queued)->GetUtf8("queue"), "gpu");
}

TEST_F(PublisherTest, UnencodablePayloadWritesNothing) {
  // The bytes 0xff and 0xfe never occur in UTF-8. The json value accepts them when built, and only
  // turning it into text fails, so the error arises inside PublishTask.
  auto id = PublishTask(mongo::Background(), task_type::kUpScale, "bad-payload",
                        nlohmann::json("\xff\xfe not utf-8"), std::nullopt);
  EXPECT_FALSE(id.ok());
  EXPECT_FALSE(Stored("UpScale_bad-payload").has_value());
}

TEST_F(PublisherTest, DuplicatePublicationAbortsTheCallersTransaction) {
  const std::string image = "http://x/dup.png";
  // This record is written outside any transaction, so it is already there when the callback below
  // publishes the same id.
  ASSERT_TRUE(PublishTask(mongo::Background(), task_type::kUpScale, image, std::nullopt,
                          PublishOptions{.max_retry = 3}).ok());
  model::UpscaleTask upscale{.image = image, .status = "Pending"};
  int runs = 0;
  absl::Status st = db_->ExecuteWithTransaction(mongo::Background(), [&](mongo::Session& s) -> absl::Status {
    ++runs;
    // The insert comes before the failing publication so that the transaction has a write to undo.
    auto inserted = db_->upscale_task.InsertOne(s, mongodb::codec::ToBson(upscale));
    if (!inserted.ok()) return inserted.status();
    auto id = PublishTask(s, task_type::kUpScale, image, std::nullopt,
                          PublishOptions{.max_retry = 3});
    // Returning the duplicate-key status is what aborts the transaction; swallowing it would let
    // the upscale record commit.
    return id.status();
  });
  EXPECT_EQ(st.code(), absl::StatusCode::kAlreadyExists) << st;
  EXPECT_EQ(runs, 1);  // not a transient error: no retry
  auto upscale_doc = db_->upscale_task.FindOne(mongo::Background(), {{"_id", image}});
  ASSERT_TRUE(upscale_doc.ok());
  EXPECT_FALSE(upscale_doc->has_value());
}

TEST_F(PublisherTest, RecordExistsOnlyIfTheCallersTransactionCommits) {
  const std::string exec_id = mongo::ObjectId::Generate().ToHex();
  absl::Status st = db_->ExecuteWithTransaction(mongo::Background(), [&](mongo::Session& s) -> absl::Status {
    auto id = PublishTask(s, task_type::kPreProcess, exec_id, std::nullopt,
                          PublishOptions{.max_retry = 3});
    if (!id.ok()) return id.status();
    // The callback fails after publishing, so the task record has been written in the transaction
    // and must vanish with it.
    return absl::InternalError("run failed later");
  });
  EXPECT_FALSE(st.ok());
  // The id returned by PublishTask is local to the callback, so it is rebuilt here from the same
  // two parts.
  EXPECT_FALSE(Stored(AsyncTaskId(task_type::kPreProcess, exec_id)).has_value());
}

}  // namespace
}  // namespace kavrel::async_task

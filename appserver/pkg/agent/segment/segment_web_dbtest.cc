// The web side of segmentation against the test MongoDB and the file-store stand-in.
#include "appserver/pkg/agent/segment/segment_web.h"

#include "appserver/pkg/agent/executor/testing/world.h"
#include "appserver/pkg/agent/segment/segment_executor.h"
#include "appserver/pkg/agent/segment/segment_service.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "gtest/gtest.h"

namespace kavrel::segment {
namespace {

using mongo::Doc;
using mongo::ObjectId;
using mongodb::codec::Time;

// Each test gets its own world and segment settings from SetUp; the helpers write and read the
// test database directly, so what the web service did is checked apart from its own reads.
class SegmentWebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two servers get different versions on purpose: a stored result of version 1 is then
    // behind the default server (2) yet current for the fine one (1), which tells apart the rule
    // used for each agent.
    world_ = &executor::testing::SetUpWorld("segment_web", "", [](configs::ConfigStore& s) {
      s.SetBuiltin("segment.apiServer.default.version", "2");
      s.SetBuiltin("segment.apiServer.fine.version", "1");
    });
    // Has to follow SetUpWorld, which takes the callback that sets the versions; Init is handed
    // the settings loaded after that.
    Init(configs::Loaded().segment);
  }

  // Inserts a task and returns the same record, so a test can compare it with what is stored
  // later. Creation and update time both take `updated`, which lets a test backdate a task with
  // one argument.
  static model::AgentTask AddTask(const std::string& agent, const std::string& status,
                                  Time updated = Time::Now()) {
    model::AgentTask t;
    t.id = ObjectId::Generate();
    t.uid = "u1";
    t.agent_name = agent;
    t.request_params = model::AgentRequestParams{.param_type = "prompt",
                                                 .show_image = "nativefile/upload/shoe.png"};
    t.segment_status = status;
    t.create_time = t.update_time = updated;
    // EXPECT rather than ASSERT, because a fatal gtest assertion can only be used in a function
    // returning void.
    EXPECT_TRUE(mongodb::MainDB().agent_task.InsertOne(mongo::Background(),
                                                       mongodb::codec::ToBson(t)).ok());
    return t;
  }
  // Takes the segment by value, so the shared case table stays unchanged while the task's
  // hexadecimal id and the times are filled in. A failed ASSERT leaves only this helper, not the
  // calling test.
  static void AddSegment(const model::AgentTask& task, model::ImageSegment s) {
    s.task_id = task.id.ToHex();
    s.create_time = s.update_time = Time::Now();
    ASSERT_TRUE(mongodb::MainDB().image_segment.InsertOne(mongo::Background(),
                                                          mongodb::codec::ToBson(s)).ok());
  }
  static model::AgentTask Stored(const model::AgentTask& t) {
    return mongodb::FindOneAs<model::AgentTask>(mongo::Background(), mongodb::MainDB().agent_task,
                                                Doc{{"_id", t.id}}).value();
  }

  executor::testing::World* world_ = nullptr;
};

TEST_F(SegmentWebTest, StoredSegmentationStates) {
  // The first file holds a JSON string whose content is itself JSON, the second holds the object
  // directly. Both must come back as plain object text, so the string form has to lose its quotes
  // and backslashes.
  world_->files->PutFile("nativestorage/a.segmentAnythingData", R"("{\"masks\":[1]}")");
  world_->files->PutFile("nativestorage/b.segmentAnythingData", R"({"masks":[2]})");
  // An empty `status` means the service must answer without a value; an empty `data` beside a
  // status means that state carries no data.
  struct Case {
    std::string name, agent;
    std::optional<model::ImageSegment> stored;
    std::optional<std::string> status, data;
  };
  // In the "failed" row the error wins over the data "{}" stored with it. The version 1 rows
  // differ only in the agent: 1 is behind 2 for "model", giving "OutOfDate" with the data still
  // returned, but equals 1 for "accessory".
  const std::vector<Case> cases = {
      {"nothing stored", "model", std::nullopt, std::nullopt, std::nullopt},
      {"failed", "model", model::ImageSegment{.data = "{}", .error = "timeout", .version = 2},
       "Error", std::nullopt},
      {"neither data nor key", "model", model::ImageSegment{.version = 2}, "Error", std::nullopt},
      {"older than the default server", "model",
       model::ImageSegment{.data = R"({"m":1})", .version = 1}, "OutOfDate", R"({"m":1})"},
      {"current for the default server", "model",
       model::ImageSegment{.data = R"({"m":1})", .version = 2}, "Success", R"({"m":1})"},
      {"accessory uses the fine server", "accessory",
       model::ImageSegment{.data = R"({"m":1})", .version = 1}, "Success", R"({"m":1})"},
      {"file holding a JSON string", "model",
       model::ImageSegment{.version = 2, .segment_data_cos_key = "nativestorage/a.segmentAnythingData"},
       "Success", R"({"masks":[1]})"},
      {"file holding an object", "model",
       model::ImageSegment{.version = 2, .segment_data_cos_key = "nativestorage/b.segmentAnythingData"},
       "Success", R"({"masks":[2]})"},
  };
  for (const Case& c : cases) {
    model::AgentTask task = AddTask(c.agent, "Success");
    if (c.stored) AddSegment(task, *c.stored);
    auto r = ImageSegmentWebService().GetSegmentAnythingDataAndStatus(mongo::Background(),
                                                                      task.id.ToHex());
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.status();
    // Fatal, because the checks below dereference the inner optional.
    ASSERT_EQ(r->has_value(), c.status.has_value()) << c.name;
    if (!c.status) continue;
    EXPECT_EQ((*r)->status, *c.status) << c.name;
    EXPECT_EQ((*r)->data, c.data) << c.name;
  }

  // A key whose file was never put fails the whole call, unlike a record with neither data nor
  // key, which answers the "Error" state.
  model::AgentTask lost = AddTask("model", "Success");
  AddSegment(lost, {.version = 2, .segment_data_cos_key = "nativestorage/missing"});
  EXPECT_FALSE(ImageSegmentWebService()
                   .GetSegmentAnythingDataAndStatus(mongo::Background(), lost.id.ToHex())
                   .ok());
}

TEST_F(SegmentWebTest, SwitchingOnStampsUpdateTimeSoTheExecutorTakesTheTask) {
  // Switched off two days ago: outside the executor's look-back window.
  model::AgentTask old = AddTask("model", "Closed", Time::Now().Add(-absl::Hours(48)));
  ASSERT_FALSE(SegmentExecutor::FetchOne({}).value().has_value());

  ASSERT_TRUE(ImageSegmentWebService().StartAutoSeg(mongo::Background(), old.id.ToHex()).ok());
  model::AgentTask on = Stored(old);
  EXPECT_EQ(on.segment_status, "Pending");
  // Being under a minute old shows that the time was set to now, not merely moved.
  EXPECT_GT(on.update_time.UnixMillis(), Time::Now().Add(-absl::Minutes(1)).UnixMillis());
  auto fetched = SegmentExecutor::FetchOne({}).value();
  ASSERT_TRUE(fetched.has_value());
  EXPECT_EQ(fetched->id, old.id);

  // Only a "Closed" task is switched; others keep state and time.
  for (const char* state : {"Pending", "Success", "Error"}) {
    // Backdated by 48 hours so that an unwanted stamp would show as a changed time.
    model::AgentTask t = AddTask("model", state, Time::Now().Add(-absl::Hours(48)));
    ASSERT_TRUE(ImageSegmentWebService().StartAutoSeg(mongo::Background(), t.id.ToHex()).ok());
    EXPECT_EQ(Stored(t).segment_status, state);
    EXPECT_EQ(Stored(t).update_time, t.update_time) << state;
  }
  // A malformed id is an error, while a well-formed id that matches no task succeeds without
  // effect.
  EXPECT_FALSE(ImageSegmentWebService().StartAutoSeg(mongo::Background(), "nothex").ok());
  EXPECT_TRUE(ImageSegmentWebService().StartAutoSeg(mongo::Background(), ObjectId::Generate().ToHex()).ok());
}

TEST_F(SegmentWebTest, ResetDeletesTheResultAndQueuesTheTask) {
  // The old time leaves a wide gap, so the strict comparison below cannot fail because both times
  // fall in the same millisecond.
  model::AgentTask task = AddTask("model", "Error", Time::Now().Add(-absl::Hours(48)));
  AddSegment(task, {.error = "failed"});
  ASSERT_TRUE(ImageSegmentWebService().ResetImageSegment(mongo::Background(), task, "x").ok());
  EXPECT_EQ(Stored(task).segment_status, "Pending");
  EXPECT_GT(Stored(task).update_time.UnixMillis(), task.update_time.UnixMillis());
  EXPECT_FALSE(ImageSegmentWebService().GetImageSegment(mongo::Background(), task.id.ToHex())
                   .value().has_value());
  // Nothing stored: still a success.
  EXPECT_TRUE(ImageSegmentWebService().ResetImageSegment(mongo::Background(), task, "").ok());
}

}  // namespace
}  // namespace kavrel::segment

// Segmentation against the test MongoDB, the file-store stand-in and two segmentation stand-ins
// (the "default" and the "fine" server).
#include "appserver/pkg/agent/executor/testing/world.h"
#include "appserver/pkg/agent/segment/segment_executor.h"
#include "appserver/pkg/agent/segment/segment_service.h"
#include "appserver/pkg/httpclient/httpclient.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/tools/tools.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "standins/segment/segment_standin.h"
#include "standins/testing/child_process.h"
#include "standins/webui/webui_standin.h"

namespace kavrel::segment {
namespace {

using ::testing::HasSubstr;
using mongo::Doc;
using mongo::ObjectId;
using standins::segment::Mode;
using standins::segment::SegmentStandin;

// How long the background jobs may take to show their work in the store.
constexpr auto kJobWait = std::chrono::seconds(20);

// Each test gets its own pair of segmentation servers. They start as member initialisers, before
// SetUp runs, because Configure needs their URLs.
class SegmentTest : public ::testing::Test {
 public:
  void SetUp() override { Configure(false); }

  // Builds the world and loads the settings; a test may call it again to switch where the
  // segmentation data is kept, as DataInTheFileStoreIsNamedByTheTask does.
  void Configure(bool to_cos) {
    world_ = &executor::testing::SetUpWorld("segment", "", [&](configs::ConfigStore& s) {
      s.SetBuiltin("segment.apiServer.default.endpoint", default_->BaseUrl());
      s.SetBuiltin("segment.apiServer.default.version", "3");
      s.SetBuiltin("segment.apiServer.fine.endpoint", fine_->BaseUrl());
      // Version 0 is set on purpose: it is raised to 1, which OutcomesOfOneTask later reads from
      // the stored document.
      s.SetBuiltin("segment.apiServer.fine.version", "0");
      s.SetBuiltin("segmentDataToCos", to_cos);
    });
    // Has to follow SetUpWorld, since it hands the segment settings loaded there to the segment
    // service.
    Init(configs::Loaded().segment);
    world_->files->PutFile("nativefile/upload/shoe.png", standins::webui::MakePng(16, 16, 1));
  }

  // A task whose picture waits for segmentation.
  model::AgentTask Task(const std::string& agent = "model",
                        const std::string& show_image = "nativefile/upload/shoe.png",
                        const std::string& status = "Pending") {
    model::AgentTask t;
    t.id = ObjectId::Generate();
    t.agent_name = agent;
    t.request_params = model::AgentRequestParams{.param_type = "prompt", .show_image = show_image};
    t.segment_status = status;
    // Both times are now, which puts the task inside the 24-hour window that FetchOne searches.
    t.create_time = t.update_time = mongodb::codec::Time::Now();
    EXPECT_TRUE(mongodb::MainDB().agent_task.InsertOne(mongo::Background(), mongodb::codec::ToBson(t)).ok());
    return t;
  }
  static std::string SegmentStatus(const ObjectId& task) {
    return executor::testing::ReadTask(task)->segment_status;
  }
  // The result document is keyed by the task id as a hex string, while agent_task uses the
  // ObjectId itself.
  static absl::StatusOr<Doc> Stored(const ObjectId& task) {
    return executor::testing::ReadDoc(mongodb::MainDB().image_segment, Doc{{"_id", task.ToHex()}});
  }

  std::unique_ptr<SegmentStandin> default_ = SegmentStandin::Start({}).value();
  std::unique_ptr<SegmentStandin> fine_ = SegmentStandin::Start({}).value();
  executor::testing::World* world_ = nullptr;
  ContextPtr ctx_ = Context::Background();
};

TEST_F(SegmentTest, EndpointSettings) {
  auto store = configs::ConfigStore::FromYamlText(R"(
segment:
  apiServer:
    default: {endpoint: "http://x:1", version: 0, concurrency: -2}
    fine: {endpoint: "http://y:2", version: 4, concurrency: 3}
)").value();
  const configs::SegmentSettings settings = configs::LoadSettings(*store).value().segment;
  SegmentServiceEndpoint a = MakeEndpoint("default", settings.default_server);
  EXPECT_EQ(a.endpoint, "http://x:1");
  // A configured version of 0 becomes 1.
  EXPECT_EQ(a.version, 1);
  // A concurrency of -2 becomes 1; a latch without slots would admit no call at all.
  EXPECT_EQ(a.latch->concurrency(), 1);
  SegmentServiceEndpoint b = MakeEndpoint("fine", settings.fine);
  EXPECT_EQ(b.version, 4);
  EXPECT_EQ(b.latch->concurrency(), 3);
  // The YAML has no body server, so this shows that an absent section also ends up with version 1.
  EXPECT_EQ(MakeEndpoint("body", settings.body).version, 1);
}

TEST_F(SegmentTest, OutcomesOfOneTask) {
  struct Case {
    std::string name;
    std::string agent;
    std::function<void(SegmentTest&)> arrange;
    std::string status;    // the task's segmentStatus afterwards
    bool stored;           // an "image_segment_new" document written
    bool transport_error;  // DoSegment's error is a transport failure
  };
  std::vector<Case> cases = {
      {"default server answers", "model", [](SegmentTest&) {}, "Success", true, false},
      {"accessory goes to the fine server", "accessory", [](SegmentTest&) {}, "Success", true, false},
      {"unsuccessful answer", "model", [](SegmentTest& t) { t.default_->SetMode(Mode::kFailure); }, "Error", true, false},
      {"status 500 keeps it pending", "model", [](SegmentTest& t) { t.default_->SetMode(Mode::kStatus500); }, "Pending", false, false},
      {"not JSON keeps it pending", "model", [](SegmentTest& t) { t.default_->SetMode(Mode::kBadJson); }, "Pending", false, false},
      {"refused keeps it pending", "model", [](SegmentTest& t) { t.default_->SetMode(Mode::kRefused); }, "Pending", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    default_->SetMode(Mode::kSuccess);
    // The counters run on over all rows, so each row compares them with the values from before its
    // own call.
    const int default_before = default_->GetCounters().requests;
    const int fine_before = fine_->GetCounters().requests;
    c.arrange(*this);
    model::AgentTask task = Task(c.agent);
    // Called directly, without the executor's threads, so the outcome can be read as soon as it
    // returns.
    absl::Status err = SegmentExecutor::DoSegment(task, ctx_);
    EXPECT_EQ(httpclient::IsTransportError(err), c.transport_error) << err;
    EXPECT_EQ(SegmentStatus(task.id), c.status);
    absl::StatusOr<Doc> doc = Stored(task.id);
    EXPECT_EQ(doc.ok(), c.stored);
    const bool fine = c.agent == "accessory";
    // A refused connection never reaches the server's counters, so the request checks below do not
    // apply.
    if (c.transport_error) continue;
    // Exactly one request goes to the chosen server and none to the other: an accessory task adds
    // 1 to the fine server and 0 to the default one.
    EXPECT_EQ(fine_->GetCounters().requests - fine_before, fine ? 1 : 0);
    EXPECT_EQ(default_->GetCounters().requests - default_before, fine ? 0 : 1);
    const standins::segment::Counters seen = fine ? fine_->GetCounters() : default_->GetCounters();
    // The server is sent a full address, while the stored document keeps the path as the task gave
    // it.
    EXPECT_EQ(seen.last_image_url, tools::AddCdnPrefix("nativefile/upload/shoe.png"));
    EXPECT_GT(seen.last_image_size, 0u);
    // The rows for status 500 and for a body that is not JSON end here, since a retryable failure
    // stores nothing.
    if (!doc.ok()) continue;
    EXPECT_EQ(doc->GetUtf8("image").value(), "nativefile/upload/shoe.png");
    if (c.status == "Success") {
      nlohmann::json data = nlohmann::json::parse(doc->GetUtf8("data").value());
      EXPECT_EQ(data["image_url"], seen.last_image_url);
      // The version stored is that of the server that answered: 3 for the default server, and 1
      // for the fine one, whose configured 0 was raised.
      EXPECT_EQ(doc->GetInt64("version").value(), fine ? 1 : 3);
      EXPECT_FALSE(doc->Has("error"));
    } else {
      EXPECT_THAT(doc->GetUtf8("error").value(),
                  HasSubstr("got unsuccessful response while doing imgseg request"));
      EXPECT_THAT(doc->GetUtf8("error").value(), HasSubstr("segment failed"));
      // A failure is saved with empty data and version 0, and both fields are then left out of the
      // document.
      EXPECT_FALSE(doc->Has("version"));
      EXPECT_FALSE(doc->Has("data"));
    }
  }
  default_->SetMode(Mode::kSuccess);
}

TEST_F(SegmentTest, APictureThatCannotBeDownloadedIsStoredAsTheFailure) {
  model::AgentTask task = Task("model", "nativefile/upload/missing.png");
  // The call returns OK because the failure was recorded; the task itself ends as "Error" and is
  // not tried again.
  ASSERT_TRUE(SegmentExecutor::DoSegment(task, ctx_).ok());
  EXPECT_EQ(SegmentStatus(task.id), "Error");
  EXPECT_THAT(Stored(task.id)->GetUtf8("error").value(), HasSubstr("image download failed"));
  // The picture is fetched before the segmentation server is called, so a failed download costs
  // that server no request.
  EXPECT_EQ(default_->GetCounters().requests, 0);
}

TEST_F(SegmentTest, AResultIsWrittenOnlyOverPending) {
  model::AgentTask task = Task("model", "nativefile/upload/shoe.png", "Closed");
  // Returns OK although nothing is written: a task that is no longer "Pending" keeps its status,
  // and its late result is dropped.
  ASSERT_TRUE(SegmentExecutor::DoSegment(task, ctx_).ok());
  EXPECT_EQ(SegmentStatus(task.id), "Closed");
  EXPECT_FALSE(Stored(task.id).ok());
}

TEST_F(SegmentTest, ALaterResultReplacesAnEarlierOneWhole) {
  model::AgentTask task = Task();
  default_->SetMode(Mode::kFailure);
  ASSERT_TRUE(SegmentExecutor::DoSegment(task, ctx_).ok());
  ASSERT_TRUE(Stored(task.id)->Has("error"));
  // The user asks again.
  ASSERT_TRUE(mongodb::MainDB().agent_task.UpdateOne(mongo::Background(), Doc{{"_id", task.id}},
                                                      Doc{{"$set", Doc{{"segmentStatus", "Pending"}}}}).ok());
  default_->SetMode(Mode::kSuccess);
  ASSERT_TRUE(SegmentExecutor::DoSegment(task, ctx_).ok());
  Doc doc = Stored(task.id).value();
  // The second save must not leave the first one's error beside the new data, or a reader would
  // find both.
  EXPECT_FALSE(doc.Has("error"));
  EXPECT_TRUE(doc.Has("data"));
  EXPECT_EQ(SegmentStatus(task.id), "Success");
}

TEST_F(SegmentTest, DataInTheFileStoreIsNamedByTheTask) {
  Configure(/*to_cos=*/true);
  // An absolute picture address whose query would make another name if the name came from it.
  model::AgentTask task =
      Task("model", world_->files->OriginBase() + "/nativefile/upload/shoe.png?x=1&y=../../z");
  ASSERT_TRUE(SegmentExecutor::DoSegment(task, ctx_).ok());
  Doc doc = Stored(task.id).value();
  // The key is built from the task id alone, so no part of the picture's address, such as
  // "../../z", can end up in it.
  const std::string key = "nativestorage/" + task.id.ToHex() + ".segmentAnythingData";
  EXPECT_EQ(doc.GetUtf8("segmentDataCosKey").value(), key);
  // The document then only names the file; the data is not kept twice.
  EXPECT_FALSE(doc.Has("data"));
  std::optional<std::string> file = world_->files->GetFile(key);
  ASSERT_TRUE(file);
  EXPECT_TRUE(nlohmann::json::parse(*file).contains("masks"));
}

TEST_F(SegmentTest, FetchTakesTheOldestPendingTaskInTheWindow) {
  // Made first, so it has the lowest id and would be picked before the others if the filter let it
  // through.
  model::AgentTask deleted = Task();
  ASSERT_TRUE(mongodb::MainDB().agent_task.UpdateOne(mongo::Background(), Doc{{"_id", deleted.id}},
                                                      Doc{{"$set", Doc{{"isDeleted", true}}}}).ok());
  model::AgentTask old = Task();
  ASSERT_TRUE(mongodb::MainDB()
                  .agent_task
                  .UpdateOne(mongo::Background(), Doc{{"_id", old.id}},
                             Doc{{"$set", Doc{{"updateTime", std::chrono::system_clock::now() - std::chrono::hours(25)}}}})
                  .ok());
  // An empty picture path rules this task out, and the "Success" status rules out the next one.
  Task("model", "");
  Task("model", "nativefile/upload/shoe.png", "Success");
  model::AgentTask first = Task();
  model::AgentTask second = Task();
  // Four unfit tasks are older than first, so getting first shows both the filter and the
  // ascending order of ids.
  auto a = SegmentExecutor::FetchOne({});
  ASSERT_TRUE(a.ok() && a->has_value());
  EXPECT_EQ((*a)->id, first.id);
  // Leaving out the task in work yields the next oldest, which is how the executor avoids fetching
  // one task twice.
  auto b = SegmentExecutor::FetchOne({first.id});
  ASSERT_TRUE(b.ok() && b->has_value());
  EXPECT_EQ((*b)->id, second.id);
  auto none = SegmentExecutor::FetchOne({first.id, second.id});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST_F(SegmentTest, TheExecutorSegmentsPendingTasksAndRetriesAfterANetworkFailure) {
  // Only the default server refuses, so task a keeps failing while the accessory task b can
  // succeed on the fine server.
  default_->SetMode(Mode::kRefused);
  model::AgentTask a = Task();
  model::AgentTask b = Task("accessory");
  auto ctx = Context::WithCancel(Context::Background());
  // Short pauses keep the test quick: after a refusal, a waits 50 ms before it can be fetched
  // again.
  SegmentExecutor executor({.workers = 2,
                            .idle_pause = std::chrono::milliseconds(10),
                            .error_pause = std::chrono::milliseconds(10),
                            .network_pause = std::chrono::milliseconds(50)});
  ASSERT_TRUE(executor.Start(ctx).ok());
  // b succeeds while a is still failing, so one unreachable server does not hold up the tasks of
  // the other.
  ASSERT_TRUE(testing::Eventually([&] { return SegmentStatus(b.id) == "Success"; }, kJobWait));
  EXPECT_EQ(SegmentStatus(a.id), "Pending");
  default_->SetMode(Mode::kSuccess);
  ASSERT_TRUE(testing::Eventually([&] { return SegmentStatus(a.id) == "Success"; }, kJobWait));
  // Cancel has to come before Join, because the executor's threads run until their context ends.
  ctx->Cancel();
  executor.Join();
  // Refused attempts are not counted, so 1 means that a was segmented once after the server came
  // back and was never handed to two workers.
  EXPECT_EQ(default_->GetCounters().requests, 1);
  EXPECT_EQ(fine_->GetCounters().requests, 1);
}

}  // namespace
}  // namespace kavrel::segment

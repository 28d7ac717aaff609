// The task and execution queries the web API reads, against the MongoDB stand-in: pages of
// executions with their units, unit counts by task, the waiting place, execution ids, the
// parameters recorded for a star, and the waiting-task gauges.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "appserver/internal/metrics/metrics.h"
#include "appserver/pkg/agent/agent_queries.h"
#include "appserver/pkg/agent/agent_task_service.h"
#include "appserver/pkg/agent/execution_queries.h"
#include "appserver/pkg/agent/waiting_gauges.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/mongodb/testing/test_store.h"

namespace kavrel::agent {
namespace {

using mongo::Doc;
using mongo::ObjectId;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Shared fixture: each test gets the installed test database through db_ and fills it with
// AddExecutions, then calls the query services. Tests draw fresh object ids for their tasks, so a
// look-up by task id meets only what the test itself wrote.
class AgentQueriesTest : public ::testing::Test {
 protected:
  // Must run before a test writes anything, because db_ is null until then. A derived fixture that
  // overrides SetUp has to call this one first.
  void SetUp() override { db_ = &mongodb::testing::InstallTestMainDB("agent_queries"); }

  // Executions of one task, oldest first (ids grow), each with `units` units in idx order.
  std::vector<model::AgentTaskExecution> AddExecutions(const std::string& task_id, int n,
                                                       int units = 0) {
    // The returned executions are the values as written, large fields included, so a test can
    // compare ids and knows what a projection had to remove. Index 0 is the oldest, the reverse of
    // the order in which the page query answers.
    std::vector<model::AgentTaskExecution> out;
    std::vector<Doc> executions;
    std::vector<Doc> unit_docs;
    for (int i = 0; i < n; ++i) {
      model::AgentTaskExecution e;
      // The id is generated before those of its units and of later executions. The newest-first
      // checks and the waiting count both rest on this growing order.
      e.id = ObjectId::Generate();
      e.task_id = task_id;
      e.execute_seq = i + 1;
      e.status = "Success";
      // The mask and the inference parameters are filled in so that a test can show that the
      // default projections drop them.
      e.request_params = model::AgentRequestParams{.param_type = "prompt", .mask_base64 = "m"};
      e.inference_params = {{"prompt", "big"}};
      executions.push_back(mongodb::codec::ToBson(e));
      for (int idx = 1; idx <= units; ++idx) {
        model::AgentTaskExecutionUnit u;
        u.id = ObjectId::Generate();
        u.task_id = task_id;
        // Units refer to their execution by the id's hexadecimal text, not by the ObjectId value
        // itself.
        u.execution_id = e.id.ToHex();
        u.idx = idx;
        u.status = "Success";
        unit_docs.push_back(mongodb::codec::ToBson(u));
      }
      // The move comes last, since the loop over the units still reads e.id.
      out.push_back(std::move(e));
    }
    // Zero executions is a real case in the page test, and MongoDB takes no insert without
    // documents, so an empty batch is skipped.
    if (!executions.empty()) {
      EXPECT_TRUE(db_->agent_task_execution.InsertMany(mongo::Background(), executions).ok());
    }
    if (!unit_docs.empty()) {
      EXPECT_TRUE(db_->agent_task_execution_unit.InsertMany(mongo::Background(), unit_docs).ok());
    }
    return out;
  }

  // Points at the database that SetUp installed; the fixture does not own it.
  mongodb::KavrelMongoDB* db_ = nullptr;
};

// Checks the page arithmetic at its edges with a page size of 30. Exactly 30 or 60 executions fill
// the page and must still count as last, while one more execution turns the flag to false. Page 0
// switches paging off, so all 31 come back although the page size is 30.
TEST_F(AgentQueriesTest, PagesTellTheLastPage) {
  struct Case {
    const char* name;
    int executions;
    int64_t page;
    int answered;
    bool last;
    int newest_skipped;  // how many newer executions come before the page
  } cases[] = {
      {"31 executions, page 1", 31, 1, 30, false, 0},
      {"30 executions, page 1", 30, 1, 30, true, 0},
      {"61 executions, page 2", 61, 2, 30, false, 30},
      {"60 executions, page 2", 60, 2, 30, true, 30},
      {"page 0 answers all", 31, 0, 31, true, 0},
      {"no execution", 0, 1, 0, true, 0},
  };
  for (const Case& c : cases) {
    // A new task id per case keeps the executions of earlier cases out of the page.
    const std::string task = ObjectId::Generate().ToHex();
    std::vector<model::AgentTaskExecution> made = AddExecutions(task, c.executions);
    auto page = AgentTaskQueries().GetTaskExecutionAndUnits(
        mongo::Background(), {.task_id = task, .page = c.page, .page_size = 30}, std::nullopt,
        std::nullopt);
    ASSERT_TRUE(page.ok()) << c.name << ": " << page.status();
    // Fatal on a mismatch, because the check below reads element 0.
    ASSERT_EQ(page->task_execution_and_units.size(), static_cast<size_t>(c.answered)) << c.name;
    EXPECT_EQ(page->is_last_page, c.last) << c.name;
    // The case without executions has no first element to compare. For the others the index counts
    // back from the newest: 61 executions with 30 skipped give made[61 - 1 - 30], which is
    // made[30].
    if (c.answered > 0) {
      // Newest first.
      EXPECT_EQ(page->task_execution_and_units[0].execution.id,
                made[made.size() - 1 - c.newest_skipped].id)
          << c.name;
    }
  }
}

// Builds three executions of one task: made[0] and made[1] with three units each, then a newer one
// with none. The page must answer them in reverse, each with its own units, and an execution
// without units must still appear.
TEST_F(AgentQueriesTest, APageCarriesEachExecutionsLiveUnitsWithoutTheLargeFields) {
  const std::string task = ObjectId::Generate().ToHex();
  std::vector<model::AgentTaskExecution> made = AddExecutions(task, 2, /*units=*/3);
  AddExecutions(task, 1);  // newest, without units
  // The filter names execution and idx together, so only the second unit of made[0] is marked
  // deleted and the same idx in made[1] stays live.
  ASSERT_TRUE(db_->agent_task_execution_unit
                  .UpdateOne(mongo::Background(), {{"executionId", made[0].id.ToHex()}, {"idx", 2}},
                             Doc{{"$set", Doc{{"isDeleted", true}}}})
                  .ok());
  auto page = AgentTaskQueries().GetTaskExecutionAndUnits(
      mongo::Background(), {.task_id = task, .page = 1, .page_size = 30}, std::nullopt,
      std::nullopt);
  ASSERT_TRUE(page.ok()) << page.status();
  ASSERT_EQ(page->task_execution_and_units.size(), 3u);
  EXPECT_TRUE(page->task_execution_and_units[0].units.empty());
  // Keeps the units in the order answered, so the ElementsAre checks below test the id order as
  // well as the membership.
  auto idx = [](const TaskExecutionAndUnits& e) {
    std::vector<int64_t> out;
    for (const auto& u : e.units) out.push_back(u.idx);
    return out;
  };
  // Element 1 is made[1], untouched, and element 2 is made[0], whose unit 2 was marked deleted.
  EXPECT_THAT(idx(page->task_execution_and_units[1]), ElementsAre(1, 2, 3));
  EXPECT_THAT(idx(page->task_execution_and_units[2]), ElementsAre(1, 3));
  // Looks at an execution that was stored with inference parameters and a mask. That param_type is
  // still there shows that only the mask was left out of the request parameters, not the whole
  // sub-document.
  const model::AgentTaskExecution& e = page->task_execution_and_units[1].execution;
  EXPECT_TRUE(e.inference_params.empty());
  EXPECT_FALSE(e.request_params->mask_base64.has_value());
  EXPECT_EQ(e.request_params->param_type, "prompt");
}

// Counts across several executions of a task and applies the caller's status condition. Task a has
// 2 executions x 2 units = 4, and b has 3 units less the failed one = 2. The id without units gets
// no entry at all, so a caller must read a missing key as zero.
TEST_F(AgentQueriesTest, CountUnitGroupsByTask) {
  const std::string a = ObjectId::Generate().ToHex();
  const std::string b = ObjectId::Generate().ToHex();
  const std::string none = ObjectId::Generate().ToHex();
  const std::string other = ObjectId::Generate().ToHex();
  AddExecutions(a, 2, 2);      // 4 units
  AddExecutions(b, 1, 3);      // 3 units
  AddExecutions(other, 1, 5);  // not asked for
  // Task b has a single execution, so taskId and idx together pick exactly one unit.
  ASSERT_TRUE(db_->agent_task_execution_unit
                  .UpdateOne(mongo::Background(), {{"taskId", b}, {"idx", 1}},
                             Doc{{"$set", Doc{{"status", "Failed"}}}})
                  .ok());
  // A taskId condition of the caller is replaced by the list.
  auto [counts, err] = AgentTaskQueries().CountUnit(mongo::Background(), {a, b, none},
                                                    Doc{{"taskId", other}, {"status", "Success"}});
  ASSERT_TRUE(err.ok()) << err;
  EXPECT_EQ(counts, (std::map<std::string, int64_t>{{a, 4}, {b, 2}}));
}

// Covers two queries over the same four executions: the place in the waiting queue and the ids of
// a task's live executions.
TEST_F(AgentQueriesTest, WaitingCountAndExecutionIds) {
  const std::string task = ObjectId::Generate().ToHex();
  std::vector<model::AgentTaskExecution> made = AddExecutions(task, 4);
  // Afterwards made[0] is still "Success", made[1] and made[3] are "Pending" and made[2] is
  // "waitingSchedule". Using two different statuses shows that anything but "Success" counts as
  // waiting.
  for (int i : {1, 2, 3}) {
    ASSERT_TRUE(
        db_->agent_task_execution
            .UpdateOne(mongo::Background(), {{"_id", made[i].id}},
                       Doc{{"$set", Doc{{"status", i == 2 ? "waitingSchedule" : "Pending"}}}})
            .ok());
  }
  // Only made[0] is older and it has finished, so nothing is ahead. The count spans all tasks, so
  // this also needs a store without older unfinished executions from elsewhere.
  EXPECT_EQ(*AgentTaskQueries().GetWaitingTaskCount(mongo::Background(), made[1]), 0);
  // Ahead of made[3] are made[1] and made[2]; the finished made[0] and the execution itself do not
  // count.
  EXPECT_EQ(*AgentTaskQueries().GetWaitingTaskCount(mongo::Background(), made[3]), 2);

  // Deleting made[0] here, after the counts, leaves three ids for the next query to find.
  ASSERT_TRUE(db_->agent_task_execution
                  .UpdateOne(mongo::Background(), {{"_id", made[0].id}},
                             Doc{{"$set", Doc{{"isDeleted", true}}}})
                  .ok());
  auto ids = AgentExecutionQueries().GetExecutionIdsByTaskId(mongo::Background(), task);
  ASSERT_TRUE(ids.ok()) << ids.status();
  // The order of the ids is deliberately not part of the check.
  EXPECT_THAT(*ids, ::testing::UnorderedElementsAre(made[1].id.ToHex(), made[2].id.ToHex(),
                                                    made[3].id.ToHex()));
  // A task id that no execution carries gives an empty list, not an error.
  EXPECT_TRUE(AgentExecutionQueries()
                  .GetExecutionIdsByTaskId(mongo::Background(), ObjectId::Generate().ToHex())
                  ->empty());
}

// Adds the documents that GetRequestParams turns ids into names with: tags, a location and a
// fashion model. The tests then store executions that refer to these ids.
class StarParamsTest : public AgentQueriesTest {
 protected:
  void SetUp() override {
    AgentQueriesTest::SetUp();
    // The ASSERT inside the lambda leaves only the lambda, so after a failed insert SetUp still
    // goes on with the next one.
    auto insert = [&](const mongo::Collection& c, std::string_view json) {
      ASSERT_TRUE(c.InsertOne(mongo::Background(), mongo::Doc::FromJson(json).value()).ok());
    };
    insert(db_->tags, R"({"_id": 11, "name": "red dress"})");
    insert(db_->tags, R"({"_id": 12, "name": "smiling"})");
    // Tag 13 serves as a denoise type in the first test, which expects its name as denoiseName and
    // not among the tag names.
    insert(db_->tags, R"({"_id": 13, "name": "soft"})");
    insert(db_->locations, R"({"_id": 101, "name": "beach", "isDeleted": 1})");
    insert(db_->fashion_models, R"({"_id": 7, "image": "models/7.png"})");
  }

  // Stores one execution with its own parameters and, for a replicate, an optional copy of the
  // source's parameters.
  model::AgentTaskExecution AddExecution(const model::AgentRequestParams& params,
                                         std::optional<model::AgentRequestParams> replicated = {},
                                         int64_t seq = 1) {
    model::AgentTaskExecution e;
    e.id = ObjectId::Generate();
    // No task document is stored under this id, so GetRequestParams has to manage with the
    // execution alone unless it looks up a replicate's source.
    e.task_id = ObjectId::Generate().ToHex();
    e.execute_seq = seq;
    e.request_params = params;
    e.replicate_request_params = std::move(replicated);
    EXPECT_TRUE(
        db_->agent_task_execution.InsertOne(mongo::Background(), mongodb::codec::ToBson(e)).ok());
    return e;
  }
};

// Checks the full answer for an execution that is no replicate, then how missing references are
// treated. The display image wins over the raw one, so "shown.png" is expected, and tag 99, which
// does not exist, is dropped without an error.
TEST_F(StarParamsTest, OwnParametersWithTheirNames) {
  model::AgentRequestParams p{.param_type = "template",
                              .image = "raw.png",
                              .show_image = "shown.png",
                              .mask_base64 = "data:mask",
                              .pos_prompt = "a dress",
                              .denoise_type = 13,
                              .location_id = 101,  // deleted templates are still named
                              .fashion_model_id = 7,
                              .tag_ids = {11, 12, 99}};
  model::AgentTaskExecution e = AddExecution(p, std::nullopt, 4);
  auto star = AgentExecutionQueries().GetRequestParams(mongo::Background(), e.id.ToHex(), "model");
  ASSERT_TRUE(star.ok()) << star.status();
  // Both sides are compared as text and ordered_json keeps insertion order, so this fixes the
  // order of the keys too.
  EXPECT_EQ(ToJson(*star).dump(), nlohmann::ordered_json({{"executionId", e.id.ToHex()},
                                                          {"taskId", e.task_id},
                                                          {"executeSeq", 4},
                                                          {"agentName", "model"},
                                                          {"image", "shown.png"},
                                                          {"maskBase64", "data:mask"},
                                                          {"paramType", "template"},
                                                          {"posPrompt", "a dress"},
                                                          {"denoiseName", "soft"},
                                                          {"locationName", "beach"},
                                                          {"fashionModelImage", "models/7.png"},
                                                          {"tagNames", {"red dress", "smiling"}}})
                                      .dump());

  // A missing template fails the call; missing tags only leave the names out.
  p.location_id = 555;
  // Changed together with the location: the first call fails because of location 555, and the
  // second, without a location, shows that the unknown tag 98 alone does no harm.
  p.tag_ids = {98};
  model::AgentTaskExecution gone = AddExecution(p);
  EXPECT_TRUE(absl::IsNotFound(AgentExecutionQueries()
                                   .GetRequestParams(mongo::Background(), gone.id.ToHex(), "model")
                                   .status()));
  p.location_id.reset();
  auto without_tags = AgentExecutionQueries().GetRequestParams(mongo::Background(),
                                                               AddExecution(p).id.ToHex(), "model");
  ASSERT_TRUE(without_tags.ok()) << without_tags.status();
  EXPECT_TRUE(without_tags->tag_names.empty());
  // "nope" is not an id in hexadecimal digits, so it is refused as an invalid argument, unlike a
  // well-formed id that refers to nothing.
  EXPECT_TRUE(absl::IsInvalidArgument(
      AgentExecutionQueries().GetRequestParams(mongo::Background(), "nope", "model").status()));
}

// Walks through the ways to find a replicate's source: by task number and run number, from a
// stored copy, and with neither available.
TEST_F(StarParamsTest, AReplicateShowsItsSource) {
  // The source named by task number and run number.
  model::AgentTask source_task;
  source_task.id = ObjectId::Generate();
  source_task.number = 77;
  ASSERT_TRUE(
      db_->agent_task.InsertOne(mongo::Background(), mongodb::codec::ToBson(source_task)).ok());
  model::AgentTaskExecution source;
  source.id = ObjectId::Generate();
  // Ties the source execution to task 77. The look-up goes from the number to the task and from
  // there to the execution with sequence 2.
  source.task_id = source_task.id.ToHex();
  source.execute_seq = 2;
  source.request_params = model::AgentRequestParams{
      .param_type = "textDescription", .text_description = "on a beach", .tag_ids = {12}};
  ASSERT_TRUE(
      db_->agent_task_execution.InsertOne(mongo::Background(), mongodb::codec::ToBson(source))
          .ok());

  model::AgentRequestParams replicate{.param_type = "replicate",
                                      .show_image = "mine.png",
                                      .pos_prompt = "own prompt",
                                      .replicate_from_task_no = 77,
                                      .replicate_from_execute_seq = 2};
  auto by_number = AgentExecutionQueries().GetRequestParams(
      mongo::Background(), AddExecution(replicate).id.ToHex(), "replicate");
  ASSERT_TRUE(by_number.ok()) << by_number.status();
  // The parameters shown are the source's: its type and text appear, and the replicate's own
  // prompt does not, although the source has none to put in its place. Only the image stays the
  // replicate's, "mine.png".
  EXPECT_EQ(by_number->param_type, "textDescription");
  EXPECT_EQ(by_number->text_description, "on a beach");
  EXPECT_FALSE(by_number->pos_prompt.has_value());
  EXPECT_EQ(by_number->image, "mine.png");
  EXPECT_THAT(by_number->tag_names, ElementsAre("smiling"));

  // Stored source parameters are used without another look-up.
  model::AgentRequestParams stored{.param_type = "prompt", .pos_prompt = "stored prompt"};
  // Number 999 belongs to no task here, so the call can succeed only through the stored copy.
  replicate.replicate_from_task_no = 999;  // would not be found
  auto by_copy = AgentExecutionQueries().GetRequestParams(
      mongo::Background(), AddExecution(replicate, stored).id.ToHex(), "replicate");
  ASSERT_TRUE(by_copy.ok()) << by_copy.status();
  EXPECT_EQ(by_copy->param_type, "prompt");
  EXPECT_EQ(by_copy->pos_prompt, "stored prompt");

  // With no stored copy and the run number gone, the task number alone is not enough to name a
  // source.
  replicate.replicate_from_execute_seq.reset();
  auto neither = AgentExecutionQueries().GetRequestParams(
      mongo::Background(), AddExecution(replicate).id.ToHex(), "replicate");
  EXPECT_THAT(std::string(neither.status().message()),
              HasSubstr("ReplicateFromTaskNo or ReplicateFromExecuteSeq is nil, executionId: "));

  // Calls the look-up directly: run 2 of task 77 is found, and run 3 of the same task gives the
  // no-documents error.
  auto found = AgentExecutionQueries().GetExecutionByTaskNumAndSeq(mongo::Background(), 77, 2);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->id, source.id);
  EXPECT_TRUE(IsNoDocuments(
      AgentExecutionQueries().GetExecutionByTaskNumAndSeq(mongo::Background(), 77, 3).status()));
}

// Uses no fixture. The four plain gauges must show the value 0, while the labelled one must have
// no line with a label set, which would show as a brace right after its name.
TEST(WaitingGaugesTest, AllFiveAreExposedOnce) {
  RegisterWaitingTaskGauges();
  // Repeating the registration must neither fail nor disturb the gauges that the first call set
  // up.
  RegisterWaitingTaskGauges();
  const std::string text = metrics::SerializeMetrics();
  for (const char* name : {"face_detect_task_waiting_count", "upscale_task_waiting_count",
                           "segment_task_waiting_count", "segment_body_task_waiting_count"}) {
    EXPECT_THAT(text, HasSubstr(std::string(name) + " 0")) << name;
  }
  // The labelled gauge has no series.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("ai_backend_img2img_task_waiting_count{")));
}

}  // namespace
}  // namespace kavrel::agent

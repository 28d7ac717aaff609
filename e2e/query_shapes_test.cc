// Every query that `web` and `scheduler` send while users take the main roads and the scheduler's
// jobs poll must be served by an index the programs have created (or look documents up by _id):
// on a deployment with months of finished work, any other query reads whole collections, every
// time it runs. The programs write down the shape of each query they send (their command
// monitor's query shape log); the test compares the shapes with the indexes listed by MongoDB.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_join.h"
#include "appserver/pkg/mongodb/driver/pool.h"
#include "appserver/pkg/mongodb/query_shape.h"
#include "e2e/system_road.h"
#include "standins/testing/child_process.h"

namespace {

using kavrel::mongo::Doc;
using kavrel::mongodb::KeyField;
using kavrel::mongodb::QueryShape;
using nlohmann::json;

class QueryShapesTest : public e2e::SystemTest {
 protected:
  void Configure(standins::system::LocalSystemOptions& options) override {
    shape_log_ = ::testing::TempDir() + "/query_shapes_" + std::to_string(::getpid()) + ".jsonl";
    std::remove(shape_log_.c_str());
    options.query_shape_log = shape_log_;
  }
  void TearDown() override {
    if (!HasFailure()) std::remove(shape_log_.c_str());
    SystemTest::TearDown();
  }

  // The power the roads expect to start from.
  void Reseed() {
    ASSERT_TRUE(standins::system::Seed(system_->MongoUri(), system_->DbName()).ok());
  }

  // Polls `fn` until it answers true or `limit` passes.
  template <typename Fn>
  bool Eventually(Fn fn, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (fn()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return false;
  }

  // A model-category task with a picture: `scheduler` segments it automatically.
  void RunSegmentationRoad() {
    const std::string photo = e2e::ReadFile(kavrel::testing::SourceDir() + "/e2e/testdata/product.png");
    const std::string image =
        Data(Upload("/api/v1/asset/upload/image", "model.png", photo), "upload").value("image", "");
    ASSERT_FALSE(image.empty());
    const std::string task_id = Data(Post("/api/v1/agent/task/save", {{"agentName", "model"},
                                                                      {"paramType", "prompt"},
                                                                      {"image", image},
                                                                      {"showImage", image}}),
                                     "create")
                                    .value("taskId", "");
    ASSERT_EQ(task_id.size(), 24u);
    EXPECT_TRUE(Eventually([&] {
      json status = Get("/api/v1/agent/segment?taskId=" + task_id);
      return status.contains("data") && status["data"].is_object() &&
             status["data"].value("status", "Pending") != "Pending";
    })) << "the task was not segmented";
    Get("/api/v1/agent/segment?taskId=" + task_id);
  }

  // An off-peak batch suspended while it waits: the suspend cleaner removes its executions.
  void RunSuspensionRoad() {
    const std::string task_id =
        SavePlaygroundBatch("offPeak", {system_->seed().checkpoints.at(0)}, "a red dress").first;
    ASSERT_EQ(task_id.size(), 24u);
    Data(Post("/api/v1/agent/task/execute", {{"taskId", task_id}, {"agentName", "text2image"}}),
         "execute");
    Data(Post("/api/v1/agent/task/suspend", {{"taskId", task_id}}), "suspend");
    EXPECT_TRUE(Eventually([&] {
      json answer = Post("/api/v1/agent/task/executions", {{"taskId", task_id}, {"page", 1}});
      // While the cleaner resets the task and its batch, the list may fail for a moment.
      if (!answer.value("success", false) || !answer["data"].is_object()) return false;
      return answer["data"].value("list", json::array()).empty();
    })) << "the suspended executions were not cleaned up";
    Data(Post("/api/v1/agent/task/rename", {{"taskId", task_id}, {"name", "suspended"}}), "rename");
    Data(Post("/api/v1/agent/task/delete?taskId=" + task_id, json::object()), "delete");
  }

  // The pages' lists and counts.
  void BrowseLists() {
    json tasks = Data(Post("/api/v1/agent/task/list", {{"page", 1}}), "task list");
    Data(Post("/api/v1/agent/task/list", {{"agentName", "product"}, {"page", 1}}), "task list");
    for (const json& task : tasks.value("list", json::array())) {
      const std::string id = task.value("taskId", "");
      Get("/api/v1/agent/task/detail?taskId=" + id);
      Get("/api/v1/agent/task/replicableExecutions?taskId=" + id);
      Post("/api/v1/agent/task/executionStars", {{"taskId", id}});
    }
    for (const std::string tag : {"star", "showcase"}) {
      Data(Get("/api/v1/agent/listStudioCase?tag=" + tag + "&page=1"), "studio cases");
      Data(Get("/api/v1/agent/listStudioCase?tag=" + tag + "&agentName=product&page=1"),
           "studio cases");
    }
    Data(Post("/api/v1/agent/viewRecord", {{"agentName", "product"}}), "view record");
    Data(Get("/api/v1/agent/badge?agentName=product"), "badge");
    Data(Get("/api/user"), "user");
  }

  // The indexes of `collection` as MongoDB lists them.
  std::vector<std::vector<KeyField>> IndexesOf(kavrel::mongo::Pool& pool,
                                               const std::string& collection) {
    absl::StatusOr<Doc> reply = pool.GetDatabase(system_->DbName())
                                    .RunCommand(kavrel::mongo::Background(),
                                                Doc{{"listIndexes", collection}});
    std::vector<std::vector<KeyField>> out;
    if (!reply.ok()) return out;  // no collection: no index
    absl::StatusOr<Doc> batch = reply->GetArray("cursor.firstBatch");
    if (!batch.ok()) return out;
    for (const auto& e : batch->Elements()) {
      absl::StatusOr<Doc> index = e.AsDocument();
      if (!index.ok()) continue;
      absl::StatusOr<Doc> key = index->GetDocument("key");
      if (key.ok()) out.push_back(kavrel::mongodb::IndexKeysOf(*key));
    }
    return out;
  }

  std::string shape_log_;
};

TEST_F(QueryShapesTest, EveryQueryOfTheRoadsAndJobsIsServedByAnIndex) {
  RunStudioRoad();
  Reseed();
  RunPlaygroundBatchRoad();
  RunSegmentationRoad();
  RunSuspensionRoad();
  BrowseLists();
  // The jobs' polls go on over the finished work.
  std::this_thread::sleep_for(std::chrono::seconds(2));

  std::set<QueryShape> shapes;
  std::ifstream in(shape_log_);
  for (std::string line; std::getline(in, line);) {
    absl::StatusOr<Doc> doc = Doc::FromJson(line);
    ASSERT_TRUE(doc.ok()) << line;
    absl::StatusOr<QueryShape> shape = QueryShape::FromDoc(*doc);
    ASSERT_TRUE(shape.ok()) << line;
    shapes.insert(*std::move(shape));
  }
  std::set<std::string> collections;
  for (const QueryShape& s : shapes) collections.insert(s.collection);
  // Every job and road must have left its queries: a handful of shapes would mean no log.
  ASSERT_GE(shapes.size(), 20u);
  EXPECT_TRUE(collections.contains("img2img_task_execution_unit"));
  EXPECT_TRUE(collections.contains("async_task"));
  EXPECT_TRUE(collections.contains("agent_batch_task"));

  absl::StatusOr<std::unique_ptr<kavrel::mongo::Pool>> pool =
      kavrel::mongo::Pool::Create({.uri = system_->MongoUri(), .app_name = "query_shapes_test"});
  ASSERT_TRUE(pool.ok()) << pool.status();
  std::map<std::string, std::vector<std::vector<KeyField>>> indexes;
  for (const std::string& c : collections) indexes[c] = IndexesOf(**pool, c);

  std::vector<std::string> unserved;
  for (const QueryShape& s : shapes) {
    if (!kavrel::mongodb::IsServed(s, indexes[s.collection])) unserved.push_back(s.ToString());
  }
  EXPECT_TRUE(unserved.empty()) << unserved.size() << " of " << shapes.size()
                                << " query shapes are served by no index:\n  "
                                << absl::StrJoin(unserved, "\n  ");
}

}  // namespace

// The scheduler's run limit and plan concurrency against the MongoDB stand-in.
#include <gtest/gtest.h>

#include "absl/time/time.h"
#include "appserver/pkg/dependent_resource/run_limit.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/model/tasks.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/mongodb/testing/test_store.h"

namespace kavrel::dependent_resource {
namespace {

using mongo::ObjectId;
using mongodb::codec::Time;
using mongodb::codec::Value;
using mongodb::codec::ValueMap;

model::PlanBenefits Concurrency(Value amount) {
  return {"Concurrency", ValueMap{{"amount", std::move(amount)}}};
}

TEST(PlanConcurrencyTest, TheFirstConcurrencyBenefitDecides) {
  struct Case {
    const char* name;
    std::vector<model::PlanBenefits> benefits;
    int64_t want;
  } cases[] = {
      {"no benefits", {}, 3},
      {"other types only", {{"InferOpt", ValueMap{{"amount", int32_t{9}}}}}, 3},
      {"int32 amount", {Concurrency(int32_t{7})}, 7},
      {"first of two", {Concurrency(int32_t{5}), Concurrency(int32_t{9})}, 5},
      {"type compared exactly", {{"concurrency", ValueMap{{"amount", int32_t{9}}}}}, 3},
      {"amount missing", {{"Concurrency", ValueMap{}}}, 3},
      {"amount not 32-bit", {Concurrency(int64_t{7}), Concurrency(int32_t{9})}, 3},
      {"amount a double", {Concurrency(7.0)}, 3},
  };
  for (const Case& c : cases) EXPECT_EQ(GetPlanConcurrency(c.benefits), c.want) << c.name;
}

class RunLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = &mongodb::testing::InstallTestMainDB("run_limit");
    uid_ = ObjectId::Generate().ToHex();
  }

  void AddPlan(const std::string& id, int32_t amount) {
    model::Plan p;
    p.id = id;
    p.name = id;
    p.benefits = {{"InferOpt", ValueMap{{"queue", "vip"}}}, Concurrency(amount)};
    ASSERT_TRUE(db_->plan.InsertOne(mongo::Background(), mongodb::codec::ToBson(p)).ok());
  }
  // `created` orders subscriptions: the newest active one counts.
  void Subscribe(const std::string& plan_id, absl::Duration created) {
    model::UserPlan up;
    up.id = ObjectId::Generate();
    up.user_id = uid_;
    up.plan = plan_id;
    // The copy on the subscription is never read.
    up.benefits = {Concurrency(int32_t{50})};
    up.effective_time = Time::Now().Add(-absl::Hours(1));
    up.expired_time = Time::Now().Add(absl::Hours(1));
    up.create_time = Time::Now().Add(created);
    ASSERT_TRUE(db_->user_plan.InsertOne(mongo::Background(), mongodb::codec::ToBson(up)).ok());
  }
  void AddExecution(const std::string& status, const std::string& source = "workspase",
                    bool deleted = false) {
    model::AgentTaskExecution e;
    e.id = ObjectId::Generate();
    e.uid = uid_;
    e.task_id = ObjectId::Generate().ToHex();
    e.source = source;
    e.status = status;
    e.is_deleted = deleted;
    ASSERT_TRUE(
        db_->agent_task_execution.InsertOne(mongo::Background(), mongodb::codec::ToBson(e)).ok());
  }
  std::string_view Verdict(std::string_view source = "workspase") {
    auto [verdict, err] = CheckRunTaskLimit(mongo::Background(), uid_, source);
    EXPECT_TRUE(err.ok()) << err;
    return verdict;
  }

  mongodb::KavrelMongoDB* db_ = nullptr;
  std::string uid_;
};

TEST_F(RunLimitTest, UserConcurrencyComesFromTheActivePlanThenTheFreePlan) {
  // Neither an active plan nor a "Free" plan.
  EXPECT_EQ(GetUserConcurrency(mongo::Background(), uid_), 3);
  // The Free plan.
  AddPlan("Free", 2);
  EXPECT_EQ(GetUserConcurrency(mongo::Background(), uid_), 2);
  // An active plan naming a plan that does not exist: 3, the Free plan is not consulted.
  Subscribe("Gone", -absl::Minutes(2));
  EXPECT_EQ(GetUserConcurrency(mongo::Background(), uid_), 3);
  // The newest active subscription names an existing plan.
  AddPlan("Pro", 6);
  Subscribe("Pro", -absl::Minutes(1));
  EXPECT_EQ(GetUserConcurrency(mongo::Background(), uid_), 6);
}

TEST_F(RunLimitTest, VerdictAtTheLimitAndOneBelow) {
  // Limit 3 (no plan). Executions that do not count: other statuses, deleted, other sources,
  // other users.
  for (const char* status : {"waitingSchedule", "Success"}) AddExecution(status);
  AddExecution("Running", "workspase", /*deleted=*/true);
  AddExecution("Running", "openapi");
  AddExecution("PreProcess");
  AddExecution("Pending");
  EXPECT_EQ(Verdict(), kNotExceed);
  AddExecution("Running");
  EXPECT_EQ(Verdict(), kExceedConcurrencyLimit);

  // The plan raises the limit.
  AddPlan("Free", 4);
  EXPECT_EQ(Verdict(), kNotExceed);
}

TEST_F(RunLimitTest, OtherSourcesHaveTheFixedLimitOfTwelve) {
  AddPlan("Free", 1);  // not consulted for other sources
  for (int i = 0; i < 11; ++i) AddExecution("Pending", "openapi");
  EXPECT_EQ(Verdict("openapi"), kNotExceed);
  AddExecution("Running", "openapi");
  EXPECT_EQ(Verdict("openapi"), kExceedConcurrencyLimit);
  for (int i = 0; i < 11; ++i) AddExecution("Pending", "partner");
  EXPECT_EQ(Verdict("partner"), kNotExceed);
}

}  // namespace
}  // namespace kavrel::dependent_resource

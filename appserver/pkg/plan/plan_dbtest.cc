/*
 * Tests how limits are read from benefits, then how subscriptions and plans stored in MongoDB
 * combine into a user's answer. The benefit cases need no database. The rest share a fixture that
 * installs a new main store and a new user id for each test, so records from one test cannot
 * affect another; the services find that store through MainDB().
 */
#include "absl/time/time.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/mongodb/testing/test_store.h"
#include "appserver/pkg/openapi/openapi.h"
#include "appserver/pkg/plan/plan.h"
#include "gtest/gtest.h"

namespace kavrel::plan {
namespace {

using mongo::ObjectId;
using mongodb::codec::Time;
using mongodb::codec::Value;
using mongodb::codec::ValueMap;

// Takes a codec Value rather than an int so that cases can store the limit under different types.
model::PlanBenefits Benefit(std::string type, Value limit) {
  return {std::move(type), ValueMap{{"limit", std::move(limit)}}};
}

TEST(PlanBenefits, OnlyA32BitLimitOfTheFirstMatchingEntryCounts) {
  const PlanService& plans = PlanQueryService();
  struct Case {
    const char* name;
    std::vector<model::PlanBenefits> benefits;
    int execution, resolution;
  };
  // Each row gives the expected execution limit, then the resolution limit. A row that sets one
  // benefit also shows that the other keeps its default: "first usable wins" expects 3 and 1024.
  const Case cases[] = {
      {"none", {}, 20, 1024},
      {"int32", {Benefit("ExecutionLimitation", int32_t{7}), Benefit("ResolutionLimitation", int32_t{1536})},
       7, 1536},
      {"int64", {Benefit("ExecutionLimitation", int64_t{7})}, 20, 1024},
      {"double", {Benefit("ExecutionLimitation", 7.0)}, 20, 1024},
      {"text", {Benefit("ResolutionLimitation", "2048")}, 20, 1024},
      {"first decides even when unusable",
       {Benefit("ExecutionLimitation", 7.5), Benefit("ExecutionLimitation", int32_t{9})}, 20, 1024},
      {"first usable wins", {Benefit("ExecutionLimitation", int32_t{3}), Benefit("ExecutionLimitation", int32_t{9})},
       3, 1024},
      {"missing limit", {{"ExecutionLimitation", ValueMap{}}}, 20, 1024},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plans.GetPlanExecutionLimitation(c.benefits), c.execution) << c.name;
    EXPECT_EQ(plans.GetPlanResolutionLimitation(c.benefits), c.resolution) << c.name;
  }
}

// Fixture that writes plans and subscriptions straight into the store, since the services under
// test just read.
class PlanDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = &mongodb::testing::InstallTestMainDB("plan");
    user_ = ObjectId::Generate().ToHex();
  }
  // The name is derived from the id, so "Free" is stored as "Free plan", which a test below relies
  // on.
  void AddPlan(const std::string& id, int32_t limit, bool deleted = false) {
    model::Plan p;
    p.id = id;
    p.name = id + " plan";
    p.level = id;
    p.is_deleted = deleted;
    p.benefits = {Benefit("ExecutionLimitation", limit)};
    ASSERT_TRUE(db_->plan.InsertOne(mongo::Background(), mongodb::codec::ToBson(p)).ok());
  }
  // `from` and `to` are offsets from now, negative for the past, while `created_ago` is
  // subtracted, so a larger value means an older record. The window -48h to +48h, for instance, is
  // valid now.
  void Subscribe(const std::string& plan, absl::Duration from, absl::Duration to,
                 absl::Duration created_ago, bool deleted = false) {
    model::UserPlan u;
    u.id = ObjectId::Generate();
    u.user_id = user_;
    u.plan = plan;
    u.effective_time = Time::Now().Add(from);
    u.expired_time = Time::Now().Add(to);
    u.create_time = Time::Now().Add(-created_ago);
    u.is_deleted = deleted;
    ASSERT_TRUE(db_->user_plan.InsertOne(mongo::Background(), mongodb::codec::ToBson(u)).ok());
  }

  mongodb::KavrelMongoDB* db_ = nullptr;
  std::string user_;
  // Built with the flag off, so CheckPlanPaid has to consult the database.
  UserPlanServiceImpl service_{false};
};

TEST_F(PlanDbTest, NewestValidSubscriptionDecides) {
  AddPlan("Free", 2);
  AddPlan("Pro", 50);
  AddPlan("Max", 99);
  // Two subscriptions are valid: "Pro", created ten hours ago, and "Max", one hour ago, so "Max"
  // and its 99 win. Both "Free" ones are newer still, so dropping either the validity or the
  // deletion condition would change the result.
  Subscribe("Pro", -absl::Hours(48), absl::Hours(48), absl::Hours(10));
  Subscribe("Max", -absl::Hours(1), absl::Hours(48), absl::Hours(1));
  Subscribe("Free", absl::Hours(1), absl::Hours(48), absl::Minutes(1));  // not yet effective
  Subscribe("Free", -absl::Hours(1), absl::Hours(48), absl::Seconds(1), /*deleted=*/true);
  auto active = service_.GetActiveUserPlan(mongo::Background(), user_);
  ASSERT_TRUE(active.ok()) << active.status();
  EXPECT_EQ(active->plan, "Max");
  EXPECT_EQ(service_.GetUserExecutionLimitation(mongo::Background(), user_), 99);
  EXPECT_EQ(service_.GetImageResolutionLimitation(user_), 2048);
}

TEST_F(PlanDbTest, UnknownOrDeletedPlanGivesTheDefaultNotTheFreePlan) {
  AddPlan("Free", 2);
  AddPlan("Old", 50, /*deleted=*/true);
  // The subscription itself is valid; it is the plan it names that is deleted. The expected 20
  // differs from the free plan's 2, which shows that no fallback to that plan takes place.
  Subscribe("Old", -absl::Hours(1), absl::Hours(1), absl::Hours(1));
  EXPECT_EQ(service_.GetUserExecutionLimitation(mongo::Background(), user_), 20);
  EXPECT_TRUE(absl::IsNotFound(PlanQueryService().GetPlan(mongo::Background(), "Old").status()));
  EXPECT_TRUE(absl::IsNotFound(PlanQueryService().GetPlan(mongo::Background(), "Nope").status()));
}

TEST_F(PlanDbTest, WithoutSubscriptionTheFreePlanOrTwenty) {
  EXPECT_TRUE(absl::IsNotFound(service_.GetActiveUserPlan(mongo::Background(), user_).status()));
  // Without a subscription or a stored free plan, both look-ups come back empty and the built-in
  // default remains.
  EXPECT_EQ(service_.GetUserExecutionLimitation(mongo::Background(), user_), 20) << "no free plan stored";
  AddPlan("Free", 4);
  EXPECT_EQ(service_.GetUserExecutionLimitation(mongo::Background(), user_), 4);
  EXPECT_EQ(PlanQueryService().GetFreePlan(mongo::Background())->name, "Free plan");
}

TEST_F(PlanDbTest, AnySubscriptionMakesAPayingUser) {
  EXPECT_FALSE(service_.CheckPlanPaid(mongo::Background(), user_));
  EXPECT_TRUE(UserPlanServiceImpl(true).CheckPlanPaid(mongo::Background(), user_));
  // Ended 800 hours ago and deleted as well: it still counts as having paid, though it is not
  // active.
  Subscribe("Pro", -absl::Hours(900), -absl::Hours(800), absl::Hours(900), /*deleted=*/true);
  EXPECT_TRUE(service_.CheckPlanPaid(mongo::Background(), user_));
  EXPECT_TRUE(absl::IsNotFound(service_.GetActiveUserPlan(mongo::Background(), user_).status()));
}

TEST_F(PlanDbTest, ActiveApiPlan) {
  auto none = openapi::UserApiPlanService().GetActiveUserApiPlan(mongo::Background(), user_);
  EXPECT_TRUE(absl::IsNotFound(none.status()));
  model::UserApiPlan p;
  p.id = ObjectId::Generate();
  p.user_id = user_;
  // An arbitrary marker to recognise the record by; validity comes from the effective and expiry
  // times below.
  p.duration = 30;
  p.effective_time = Time::Now().Add(-absl::Hours(1));
  p.expired_time = Time::Now().Add(absl::Hours(1));
  p.create_time = Time::Now();
  ASSERT_TRUE(db_->user_api_plan.InsertOne(mongo::Background(), mongodb::codec::ToBson(p)).ok());
  auto found = openapi::UserApiPlanService().GetActiveUserApiPlan(mongo::Background(), user_);
  ASSERT_TRUE(found.ok()) << found.status();
  EXPECT_EQ(found->duration, 30);
}

}  // namespace
}  // namespace kavrel::plan

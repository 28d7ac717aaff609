#include "standins/rewrite/rewrite_standin.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "nlohmann/json.hpp"

namespace standins::rewrite {
namespace {

using json = nlohmann::json;

// Opens a new connection per call, so threads can post side by side and a closed port shows as an
// empty Result.
httplib::Result Post(const RewriteStandin& s, const std::string& path, const std::string& body) {
  httplib::Client client("127.0.0.1", s.Port());
  client.set_read_timeout(10, 0);
  return client.Post(path.c_str(), body, "application/json");
}

TEST(RewriteStandin, ModesShapeTheAnswer) {
  auto s = RewriteStandin::Start({}).value();
  auto ok = Post(*s, "/subject", R"({"textDescription":"a dress","steps":30})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  json answer = json::parse(ok->body);
  EXPECT_EQ(answer["status"], "success");
  EXPECT_EQ(answer["data"]["prompt"], "soft light");
  EXPECT_EQ(answer["data"]["steps"], 30);
  EXPECT_EQ(s->GetCounters().last_content_type, "application/json");

  s->SetMode(Mode::kFailure);
  EXPECT_EQ(json::parse(Post(*s, "/subject", "{}")->body)["status"], "failed");
  s->SetMode(Mode::kStatus500);
  EXPECT_EQ(Post(*s, "/subject", "{}")->status, 500);
  s->SetMode(Mode::kBadJson);
  EXPECT_TRUE(json::parse(Post(*s, "/subject", "{}")->body, nullptr, false).is_discarded());

  s->SetMode(Mode::kSuccess);
  s->SetAnswer(R"({"Status":"success","Data":{"prompt":"x"}})");
  // The capitalised keys show that the body is sent as given, not rebuilt.
  EXPECT_EQ(Post(*s, "/subject", "{}")->body, R"({"Status":"success","Data":{"prompt":"x"}})");
  // One post each for success, failure, 500, bad JSON and the fixed answer.
  EXPECT_EQ(s->GetCounters().requests, 5);
}

TEST(RewriteStandin, HangHoldsRequestsAndRefusedClosesThePort) {
  auto s = RewriteStandin::Start({}).value();
  s->SetMode(Mode::kHang);
  std::thread a([&] { Post(*s, "/subject", "{}"); });
  std::thread b([&] { Post(*s, "/subject", "{}"); });
  while (s->GetCounters().in_flight < 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Both requests are in flight by now, so the peak of 2 checked below does not depend on timing.
  s->SetMode(Mode::kSuccess);
  a.join();
  b.join();
  EXPECT_EQ(s->GetCounters().max_in_flight, 2);
  EXPECT_EQ(s->GetCounters().in_flight, 0);

  s->SetMode(Mode::kRefused);
  EXPECT_FALSE(Post(*s, "/subject", "{}"));
  s->SetMode(Mode::kSuccess);
  EXPECT_EQ(Post(*s, "/subject", "{}")->status, 200);

  // Over HTTP, a refusal ends by itself.
  EXPECT_EQ(Post(*s, "/_standin/rewrite/mode", R"({"mode":"refused","ms":500})")->status, 200);
  while (s->GetMode() != Mode::kRefused) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  while (s->GetMode() != Mode::kSuccess) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The 200 can arrive before the refusal starts, so the loops look for kRefused first; waiting
  // for kSuccess alone could end at once.
  EXPECT_EQ(Post(*s, "/subject", "{}")->status, 200);
  EXPECT_EQ(Post(*s, "/_standin/rewrite/mode", R"({"mode":"nope"})")->status, 400);
}

}  // namespace
}  // namespace standins::rewrite

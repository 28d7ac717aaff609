#include "appserver/pkg/agent/sd/params_rewrite.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "appserver/internal/log/log.h"
#include "standins/rewrite/rewrite_standin.h"

namespace kavrel::sd {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;
using standins::rewrite::Mode;
using standins::rewrite::RewriteStandin;

class ParamsRewriteTest : public testing::Test {
 protected:
  void SetUp() override {
    standin_ = RewriteStandin::Start({}).value();
    service_ = std::make_unique<ParamsRewriteServiceImpl>(
        ParamsRewriteServiceImpl::Options{.base_url = standin_->BaseUrl(),
                                          .timeout = std::chrono::milliseconds(3000)});
    // The sink captures this, so TearDown has to unset it before the fixture and its mutex are
    // destroyed.
    log::SetSinkForTest([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      logs_ += std::string(line) + "\n";
    });
  }
  void TearDown() override {
    log::SetSinkForTest(nullptr);
    standin_->Stop();
  }
  std::string Logs() {
    std::lock_guard<std::mutex> lock(mu_);
    return logs_;
  }
  absl::StatusOr<std::optional<json>> Rewrite(const json& params,
                                              ContextPtr ctx = Context::Background()) {
    return service_->TextDescriptionParamsRewrite(params, ctx);
  }

  std::unique_ptr<RewriteStandin> standin_;
  std::unique_ptr<ParamsRewriteServiceImpl> service_;
  std::mutex mu_;
  std::string logs_;
};

TEST_F(ParamsRewriteTest, SuccessAnswersGiveTheirData) {
  const json params = {{"textDescription", "a red dress"}, {"steps", 30}, {"denoising_strength", 0.75}};
  auto out = Rewrite(params);
  ASSERT_TRUE(out.ok()) << out.status();
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ((**out)["prompt"], "soft light");
  EXPECT_EQ((**out)["steps"], 30);
  EXPECT_EQ(json::parse(standin_->GetCounters().last_body), params);
  EXPECT_EQ(standin_->GetCounters().last_content_type, "application/json");

  // The keys match whatever their case, while the status word does not: "Success" is refused in
  // StatusAndBodyRules.
  standin_->SetAnswer(R"({"Status":"success","Data":{"prompt":"caps"}})");
  out = Rewrite(params);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ((**out)["prompt"], "caps");

  // A success without data is still OK but holds nullopt, so callers must check the optional as
  // well as the status.
  standin_->SetAnswer(R"({"status":"success"})");
  out = Rewrite(params);
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out->has_value());
}

TEST_F(ParamsRewriteTest, StatusAndBodyRules) {
  // An empty error or log means that the row does not check that text; each row must fail in any
  // case.
  struct Case {
    const char* name;
    Mode mode;
    std::optional<std::string> answer;
    std::string error;
    std::string log;
  };
  const Case cases[] = {
      {"capital status word", Mode::kSuccess, R"({"status":"Success","data":{}})",
       "ParamsRewrite failed, response returned failure status:Success",
       "ParamsRewrite failed, response returned failure status:Success"},
      {"failure status", Mode::kFailure, std::nullopt,
       "ParamsRewrite failed, response returned failure status:failed", ""},
      {"not JSON", Mode::kBadJson, std::nullopt, "",
       "response body:<html>not json</html>,err:"},
      {"data of another type", Mode::kSuccess, R"({"status":"success","data":"text"})", "",
       "error occurred while unmarshaling ParamsRewrite response"},
      {"500", Mode::kStatus500, std::nullopt, "request failed: 500 Internal Server Error",
       "responseStatus:500 Internal Server Error,err:<nil>"},
  };
  for (const Case& c : cases) {
    standin_->SetMode(c.mode);
    // Rows without an answer pass nullopt, so the text set for an earlier row is not carried into
    // a row that relies on its mode.
    standin_->SetAnswer(c.answer);
    auto out = Rewrite(json{{"x", 1}});
    ASSERT_FALSE(out.ok()) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(out.status().message(), c.error) << c.name;
    }
    if (!c.log.empty()) {
      // The captured log grows over the whole loop, so a row's text must differ from that of the
      // rows before it to prove anything.
      EXPECT_THAT(Logs(), HasSubstr(c.log)) << c.name;
    }
  }
}

TEST_F(ParamsRewriteTest, NoAnswer) {
  // Slower than the whole-exchange limit.
  ParamsRewriteServiceImpl quick({.base_url = standin_->BaseUrl(), .timeout = std::chrono::milliseconds(200)});
  standin_->SetMode(Mode::kSlow);
  standin_->SetSlowTime(std::chrono::milliseconds(3000));
  auto slow = quick.TextDescriptionParamsRewrite(json::object(), Context::Background());
  EXPECT_TRUE(absl::IsDeadlineExceeded(slow.status())) << slow.status();
  // The latch slot must be given back on failure too, or two timeouts would block later calls for
  // good.
  EXPECT_EQ(quick.latch().InUse(), 0);

  standin_->SetMode(Mode::kRefused);
  auto refused = Rewrite(json::object());
  EXPECT_FALSE(refused.ok());
  EXPECT_THAT(Logs(), HasSubstr("error occurred while doing ParamsRewrite request,endpoint:" +
                                standin_->BaseUrl() + "/subject,err:"));

  // The base is used as it is: a trailing slash gives two.
  ParamsRewriteServiceImpl slash({.base_url = "http://127.0.0.1:1/"});
  EXPECT_FALSE(slash.TextDescriptionParamsRewrite(json::object(), Context::Background()).ok());
  EXPECT_THAT(Logs(), HasSubstr("endpoint:http://127.0.0.1:1//subject"));
}

TEST_F(ParamsRewriteTest, TheLatchAdmitsTwoAtATime) {
  standin_->SetMode(Mode::kHang);
  std::vector<std::thread> callers;
  // Sized before the threads write, so each one fills its own element and the vector never
  // reallocates under them.
  std::vector<absl::Status> results(4);
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&, i] { results[i] = Rewrite(json{{"i", i}}).status(); });
  }
  while (standin_->GetCounters().in_flight < 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(service_->latch().InUse(), 2);

  // A caller whose context ends while it waits gives up without sending.
  ContextPtr ctx = Context::WithCancel(Context::Background());
  absl::Status waited;
  // Both slots are held by hanging requests, so this fifth caller cannot get past the latch.
  // Cancel may come before or during its wait, and both orders must end in Cancelled.
  std::thread waiter([&] { waited = Rewrite(json::object(), ctx).status(); });
  ctx->Cancel();
  waiter.join();
  EXPECT_TRUE(absl::IsCancelled(waited)) << waited;

  // Leaving the hang mode lets the two held requests finish, which frees their slots for the other
  // two callers.
  standin_->SetMode(Mode::kSuccess);
  for (auto& t : callers) t.join();
  for (const auto& r : results) EXPECT_TRUE(r.ok()) << r;
  EXPECT_EQ(standin_->GetCounters().max_in_flight, 2);
  EXPECT_EQ(standin_->GetCounters().requests, 4) << "the cancelled caller sent nothing";
  EXPECT_EQ(service_->latch().InUse(), 0);
}

}  // namespace
}  // namespace kavrel::sd

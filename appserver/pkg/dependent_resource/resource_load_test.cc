// The resource checks: the line-based rule, the broker-based rule over a scripted Load, and the
// choice made by Init.
#include "appserver/pkg/dependent_resource/resource_load.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "appserver/pkg/configs/settings.h"

namespace kavrel::dependent_resource {
namespace {

::broker::LoadReply Reply(std::map<std::string, int64_t> idle,
                          std::map<std::string, int64_t> pending) {
  ::broker::LoadReply r;
  // Built through the generated mutable maps, so a queue left out of the argument is truly absent
  // from the reply and not present with 0.
  for (const auto& [q, n] : idle) (*r.mutable_queueidlesidecarnum())[q] = n;
  for (const auto& [q, n] : pending) (*r.mutable_queuependingreqnum())[q] = n;
  return r;
}

// The lines differ (1, 2, 3) so that a count compared with the wrong line would show. Each failing
// case raises one count to its line plus one and leaves the others at 0, which proves that a
// single count is enough to refuse.
TEST(LoadBasedDbTest, EachCountMustStayAtOrBelowItsLine) {
  const ResourceLines lines{.pre_process_count = 1, .inference_count = 2, .running_count = 3};
  struct Case {
    const char* name;
    int64_t pre, inference, running;
    bool enough;
  } cases[] = {
      {"all zero", 0, 0, 0, true},           {"all at their lines", 1, 2, 3, true},
      {"pre-process above", 2, 0, 0, false}, {"inference above", 0, 3, 0, false},
      {"running above", 0, 0, 4, false},
  };
  for (const Case& c : cases) {
    LoadCounts counts;
    counts.pre_process = c.pre;
    counts.inference = c.inference;
    counts.running = c.running;
    // The batch of 100 is far above every line, yet the first two cases still expect yes, because
    // this rule looks at neither the queue nor the batch size.
    EXPECT_EQ(LoadBasedDb(lines, counts).ResourcesIsEnough("free", 100, Context::Background()),
              c.enough)
        << c.name;
  }
}

TEST(LoadBasedWebUITest, PendingAndIdleSidecarsOfTheQueueDecide) {
  const ResourceLines lines{.pending_req_num = 2};
  struct Case {
    const char* name;
    ::broker::LoadReply reply;
    int64_t batch_count;
    bool enough;
  } cases[] = {
      {"room", Reply({{"free", 4}}, {{"free", 0}}), 4, true},
      {"pending equal to the line passes", Reply({{"free", 4}}, {{"free", 2}}), 1, true},
      {"pending above the line", Reply({{"free", 4}}, {{"free", 3}}), 1, false},
      {"idle equal to the batch count passes", Reply({{"free", 2}}, {{"free", 0}}), 2, true},
      {"idle below the batch count", Reply({{"free", 1}}, {{"free", 0}}), 2, false},
      {"queue missing from pending", Reply({{"free", 4}}, {{"vip", 0}}), 1, false},
      {"queue missing from idle", Reply({{"vip", 4}}, {{"free", 0}}), 1, false},
      {"empty report", Reply({}, {}), 0, false},
  };
  for (const Case& c : cases) {
    int calls = 0;
    LoadBasedWebUI check(
        [&](const ContextPtr&) -> absl::StatusOr<::broker::LoadReply> {
          ++calls;
          return c.reply;
        },
        lines, PackageLoadCounts());
    EXPECT_EQ(check.ResourcesIsEnough("free", c.batch_count, Context::Background()), c.enough)
        << c.name;
    // One report must serve both the pending and the idle test. A second call could return
    // different numbers, and would double the traffic to the broker.
    EXPECT_EQ(calls, 1) << c.name;
  }
}

// Both halves use the same failing call and the same lines, so only the counts handed to the check
// can change the answer. A running count of 0 is within 3, while 4 is not.
TEST(LoadBasedWebUITest, AFailedLoadFallsBackToTheLines) {
  auto broken = [](const ContextPtr&) -> absl::StatusOr<::broker::LoadReply> {
    return absl::UnavailableError("connection refused");
  };
  LoadCounts idle;
  const ResourceLines builtin{.running_count = 3};
  EXPECT_TRUE(LoadBasedWebUI(broken, builtin, idle)
                  .ResourcesIsEnough("free", 8, Context::Background()));
  LoadCounts busy;
  busy.running = 4;  // above the built-in running line 3
  EXPECT_FALSE(LoadBasedWebUI(broken, builtin, busy)
                   .ResourcesIsEnough("free", 8, Context::Background()));
}

TEST(LoadBasedWebUITest, TheCallEndsWithTheAskingContext) {
  ContextPtr ctx = Context::WithCancel(Context::Background());
  bool saw_cancelled = false;
  LoadBasedWebUI check(
      [&](const ContextPtr& c) -> absl::StatusOr<::broker::LoadReply> {
        // Recorded inside the callback, since this is where the check has to hand over the
        // caller's own context.
        saw_cancelled = c->Done();
        return c->Err();
      },
      ResourceLines{}, PackageLoadCounts());
  // Cancelled before the question is asked, so the callback must find the context already done.
  ctx->Cancel();
  // The answer is ignored: the callback returns an error, so it would come from the fallback and
  // say nothing about the context.
  check.ResourcesIsEnough("free", 1, ctx);
  EXPECT_TRUE(saw_cancelled);
}

// Init changes the slot shared by the whole process, so the last selection made here stays in
// place after the test.
TEST(ResourceLoadInitTest, SelectsTheBrokerCheckOnlyForWebui) {
  auto store = configs::ConfigStore::FromYamlText("{}");
  ASSERT_TRUE(store.ok());
  configs::ApplyBuiltins(store->get());
  (*store)->SetBuiltin("scheduler.offPeak.line.pendingReqNum", 5);
  const ResourceLines lines = configs::LoadSettings(**store).value().scheduler.off_peak;

  int loads = 0;
  auto load = [&](const ContextPtr&) -> absl::StatusOr<::broker::LoadReply> {
    ++loads;
    // Both numbers sit on their limits: 1 idle sidecar for a batch of 1, and 5 pending against the
    // line of 5.
    return Reply({{"free", 1}}, {{"free", 5}});
  };
  Init("webui", lines, load);
  auto webui = CurrentResourceLoadService();
  ASSERT_NE(dynamic_cast<const LoadBasedWebUI*>(webui.get()), nullptr);
  // The configured line (5) is read by Init: 5 pending requests still pass.
  EXPECT_TRUE(webui->ResourcesIsEnough("free", 1, Context::Background()));
  EXPECT_EQ(loads, 1);

  // "WebUI" is in the list because the name is compared with exact case.
  for (std::string_view name : {"db", "", "WebUI", "anything"}) {
    Init(name, lines, load);
    auto chosen = CurrentResourceLoadService();
    EXPECT_NE(dynamic_cast<const LoadBasedDb*>(chosen.get()), nullptr) << name;
    EXPECT_TRUE(chosen->ResourcesIsEnough("free", 1, Context::Background())) << name;
  }
  // Still 1 after four more checks, so the line-based check never called the load function it was
  // offered.
  EXPECT_EQ(loads, 1);

  EXPECT_EQ(lines.pre_process_count, 0);
  EXPECT_EQ(lines.inference_count, 0);
  EXPECT_EQ(lines.running_count, 3);
  EXPECT_EQ(lines.pending_req_num, 5);
}

}  // namespace
}  // namespace kavrel::dependent_resource

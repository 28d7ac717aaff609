// The stand-ins' scripted answers, as the clients will meet them.
#include <httplib.h>

#include <thread>

#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "standins/segment/segment_standin.h"
#include "standins/upscale/upscale_standin.h"

namespace standins {
namespace {

// Text that is not JSON gives a discarded value instead of throwing. The result must hold a
// response, because it is dereferenced here.
nlohmann::json Json(const httplib::Result& r) { return nlohmann::json::parse(r->body, nullptr, false); }

TEST(SegmentStandinTest, ModesScriptTheAnswer) {
  auto seg = segment::SegmentStandin::Start({}).value();
  httplib::Client client("127.0.0.1", seg->Port());
  const std::string body = R"({"image_url":"http://h/a.png","image":"aGVsbG8="})";

  auto ok = client.Post("/api/imgseg-base64", body, "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(Json(ok)["success"], true);
  EXPECT_EQ(Json(ok)["data"]["image_url"], "http://h/a.png");
  // Counts the characters of the base64 text "aGVsbG8=", which are 8, not the 5 bytes it decodes
  // to.
  EXPECT_EQ(seg->GetCounters().last_image_size, 8u);

  ASSERT_TRUE(client.Post("/_standin/segment/mode", R"({"mode":"failure"})", "application/json"));
  EXPECT_EQ(Json(client.Post("/api/imgseg-base64", body, "application/json"))["success"], false);
  seg->SetMode(segment::Mode::kStatus500);
  EXPECT_EQ(client.Post("/api/imgseg-base64", body, "application/json")->status, 500);
  EXPECT_EQ(client.Post("/_standin/segment/mode", R"({"mode":"nope"})", "application/json")->status, 400);

  // Refused for a while over HTTP, then back.
  ASSERT_TRUE(client.Post("/_standin/segment/mode", R"({"mode":"refused","ms":300})", "application/json"));
  bool refused = false;
  // Polls because the port need not be closed yet when the mode request returns. Each try uses a
  // new client and so has to connect afresh.
  for (int i = 0; i < 100 && !refused; ++i) {
    httplib::Client probe("127.0.0.1", seg->Port());
    // Only a missing response counts as refused; an error status such as 500 still converts to
    // true.
    refused = !probe.Post("/api/imgseg-base64", body, "application/json");
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(refused);
  bool back = false;
  // Up to 300 tries with 10 ms pauses allow about 3 s for a refusal of 300 ms to end.
  for (int i = 0; i < 300 && !back; ++i) {
    httplib::Client probe("127.0.0.1", seg->Port());
    auto r = probe.Post("/api/imgseg-base64", body, "application/json");
    back = r && r->status == 200;
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(back);
  // The mode is success, not the kStatus500 that was set before the refusal.
  EXPECT_EQ(seg->GetMode(), segment::Mode::kSuccess);
}

TEST(UpscaleStandinTest, ModesScriptTheAnswerAndTheQueryIsDecoded) {
  httplib::Server server;
  auto up = upscale::UpscaleStandin::Mount(&server);
  auto seg = segment::SegmentStandin::Mount(&server);
  // Binding before the thread starts makes the port known here, and connections can queue on it.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  httplib::Client client("127.0.0.1", port);

  auto ok = client.Get("/api/imgto4k?url=http%3A%2F%2Fh%2Fa.png%3Fx%3D1%26y%3D2");
  ASSERT_TRUE(ok);
  // %26 decodes to "&" only after the query is split, so "y=2" stays inside the one url value
  // instead of becoming a parameter of its own.
  EXPECT_EQ(Json(ok)["data"], "http://h/a.png?x=1&y=2&upscale=4k");
  EXPECT_EQ(up->GetCounters().last_url, "http://h/a.png?x=1&y=2");
  EXPECT_EQ(up->GetCounters().url_values, 1);

  struct Case {
    std::string mode;
    int status;
    // Compared with dump(), which keeps the quotes: "\"2001\"" is a JSON string, 2001 a number.
    // Empty skips the check.
    std::string code;
  };
  for (const Case& c : std::vector<Case>{{"2001", 200, "\"2001\""}, {"failure", 200, "\"1001\""},
                                         {"numeric_code", 200, "2001"}, {"500", 500, ""}}) {
    ASSERT_TRUE(client.Post("/_standin/upscale/mode", R"({"mode":")" + c.mode + R"("})", "application/json"));
    auto r = client.Get("/api/imgto4k?url=x");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.mode;
    if (!c.code.empty()) {
      EXPECT_EQ(Json(r)["code"].dump(), c.code) << c.mode;
    }
  }
  // Both services answer on the one port.
  EXPECT_EQ(client.Post("/api/imgseg-base64", "{}", "application/json")->status, 200);
  up->Stop();
  seg->Stop();
  server.stop();
  t.join();
}

}  // namespace
}  // namespace standins

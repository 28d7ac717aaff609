#include "standins/psd/psd_standin.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "nlohmann/json.hpp"

namespace standins::psd {
namespace {

TEST(PsdStandinTest, ScriptedModes) {
  auto psd = PsdStandin::Start({}).value();
  httplib::Client c("127.0.0.1", psd->Port());
  c.set_read_timeout(5, 0);
  const std::string body = R"({"taskName":"t","generatedImageUrls":["a"]})";

  auto r = c.Post("/download", body, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, DefaultBytes());
  EXPECT_EQ(psd->GetCounters().last_body, body);
  EXPECT_EQ(psd->GetCounters().last_content_type, "application/json");

  // Over HTTP: new bytes ("AAEC" is 00 01 02), then a failure.
  auto set = c.Post("/_standin/psd/mode", R"({"mode":"bytes","base64":"AAEC"})", "application/json");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->status, 200);
  r = c.Post("/download", body, "application/json");
  ASSERT_TRUE(r);
  // The length is given because the literal begins with NUL and would otherwise read as empty.
  EXPECT_EQ(r->body, std::string("\0\1\2", 3));
  ASSERT_TRUE(c.Post("/_standin/psd/mode", R"({"mode":"500"})", "application/json"));
  r = c.Post("/download", body, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  auto bad = c.Post("/_standin/psd/mode", R"({"mode":"sideways"})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  // Three downloads; the mode posts, the refused one included, do not count.
  EXPECT_EQ(psd->GetCounters().requests, 3);
}

TEST(PsdStandinTest, HangIsReleasedByAModeChange) {
  auto psd = PsdStandin::Start({}).value();
  psd->SetMode(Mode::kHang);
  int status = 0;
  std::thread caller([&] {
    httplib::Client c("127.0.0.1", psd->Port());
    c.set_read_timeout(20, 0);
    auto r = c.Post("/download", "{}", "application/json");
    status = r ? r->status : -1;
  });
  while (psd->GetCounters().requests == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The count shows only once Await has let go of the lock, so the request is already waiting
  // here.
  psd->SetMode(Mode::kBytes);
  caller.join();
  EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace standins::psd

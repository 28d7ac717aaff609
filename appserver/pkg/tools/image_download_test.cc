/*
 * Tests size decoding on generated pictures, and downloading against two local HTTP servers. The
 * fixture's settings name one server as the file store, while the other stands for a foreign host
 * and counts its requests. Log lines are captured through a sink, so the tests can compare what is
 * logged with what is returned. The settings and the sink are process-wide, and TearDown puts both
 * back.
 */
#include "appserver/pkg/tools/image_download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <png.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "appserver/internal/log/log.h"
#include "appserver/pkg/configs/settings.h"
#include "appserver/pkg/tools/test_images_for_test.h"
#include "base/base64.h"

namespace kavrel::tools {
namespace {

using ::testing::HasSubstr;

// Each byte is 0x7f, alpha included, so the picture is an even, half-transparent grey; the tests
// depend only on its size and on its being a valid PNG.
std::string MakePng(int w, int h) {
  std::vector<unsigned char> pixels(static_cast<size_t>(w) * h * 4, 0x7f);
  return test_images::Png(w, h, PNG_FORMAT_RGBA, pixels.data());
}

TEST(DecodeImageSize, ReadsPngJpegAndWebp) {
  struct Case {
    std::string name;
    std::string bytes;
    int w, h;
  };
  // Width and height differ in each case, so swapping them would be noticed.
  const Case cases[] = {
      {"png", MakePng(33, 17), 33, 17},
      {"jpeg", test_images::GreyJpeg(40, 24), 40, 24},
      {"webp", test_images::Webp(20, 30), 20, 30},
  };
  for (const auto& c : cases) {
    auto size = DecodeImageSize(c.bytes);
    ASSERT_TRUE(size.ok()) << c.name << ": " << size.status();
    EXPECT_EQ(size->width, c.w) << c.name;
    EXPECT_EQ(size->height, c.h) << c.name;
    // A cut-off image is not an image.
    EXPECT_FALSE(DecodeImageSize(c.bytes.substr(0, c.bytes.size() / 2)).ok()) << c.name;
  }
  EXPECT_EQ(DecodeImageSize("GIF89a....").status().message(), "image: unknown format");
}

class DownloadTest : public testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/a.png", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(png_, "image/png");
    });
    server_.Get("/text", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("not an image", "text/plain");
    });
    // 4096 bytes are over the 1024 that the "too large" case allows, but far below the default
    // limit.
    server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(4096, 'x'), "application/octet-stream");
    });
    // Sleeps 600 ms, well past the 200 ms timeout of the "too slow" case.
    server_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      res.set_content("late", "text/plain");
    });
    server_.Get("/away", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(OutsideUrl("/a.png"));
    });
    // The target is an allowed address with a valid picture, so a download that followed the
    // redirect would succeed. That makes this case a test of the redirect itself and not of the
    // address check.
    server_.Get("/nearby", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(Url("/a.png"));
    });
    outside_.Get("/a.png", [this](const httplib::Request&, httplib::Response& res) {
      ++outside_requests_;
      res.set_content(png_, "image/png");
    });
    // Binding comes before the threads start, so both ports are known when the URLs and the
    // settings are built. listen_after_bind blocks until the server is stopped, hence a thread for
    // each.
    port_ = server_.bind_to_any_port("127.0.0.1");
    outside_port_ = outside_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    outside_thread_ = std::thread([this] { outside_.listen_after_bind(); });
    // Waits for both servers, so that no test sends a request, and TearDown calls no stop, before
    // they are listening.
    while (!server_.is_running() || !outside_.is_running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The test server is the file store; the other one is any host on the network.
    auto store = configs::ConfigStore::FromYamlText("fileserver:\n  upload:\n    getHost: " +
                                                    Url("") + "\n");
    ASSERT_TRUE(store.ok()) << store.status();
    configs::SetLoadedForTest(configs::LoadSettings(**store).value());
    // The sink refers to this fixture, so it must be removed before the fixture is destroyed. The
    // lock covers lines logged from another thread.
    log::SetSinkForTest([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    log::SetSinkForTest(nullptr);
    configs::SetLoadedForTest({});
    // Both servers are stopped before the joins, which would otherwise wait forever. The joins
    // must happen while the members exist, because the handlers use them and destroying a joinable
    // std::thread ends the process.
    server_.stop();
    outside_.stop();
    thread_.join();
    outside_thread_.join();
  }
  std::string OutsideUrl(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(outside_port_) + path;
  }
  std::string Url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Returns a copy, so the caller can inspect the lines without holding the lock.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

  std::string png_ = MakePng(8, 6);
  httplib::Server server_;
  httplib::Server outside_;
  // Raised on the outside server's threads and read on the test's, hence atomic.
  std::atomic<int> outside_requests_{0};
  int port_ = 0;
  int outside_port_ = 0;
  std::thread thread_;
  std::thread outside_thread_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(DownloadTest, ReturnsTheBytesAsBase64WithTheSize) {
  auto image = DownloadImageToBase64(Url("/a.png"));
  ASSERT_TRUE(image.ok()) << image.status();
  EXPECT_EQ(image->base64, Base64Encode(png_));
  EXPECT_EQ(image->width, 8);
  EXPECT_EQ(image->height, 6);
}

TEST_F(DownloadTest, FailuresAreLoggedAndReturned) {
  struct Case {
    std::string name;
    std::string path;
    DownloadImageOptions options;
    absl::StatusCode code;
    std::string log_part;
  };
  DownloadImageOptions small;
  small.max_bytes = 1024;
  DownloadImageOptions quick;
  quick.timeout = absl::Milliseconds(200);
  // Each case ends in another branch: no handler is registered for /missing, so httplib answers
  // 404; /text is fetched with status 200 and fails only in decoding; /big meets the size limit
  // and /slow the timeout.
  const Case cases[] = {
      {"status", "/missing", {}, absl::StatusCode::kUnavailable,
       R"(\[error\] read image error,url:http://[^,]+/missing,status:404)"},
      {"not an image", "/text", {}, absl::StatusCode::kInvalidArgument,
       R"(\[error\] decode image error,url:http://[^,]+/text,err:image: unknown format)"},
      {"too large", "/big", small, absl::StatusCode::kResourceExhausted,
       R"(\[error\] read image error,url:http://[^,]+/big,err:image larger than 1024 bytes)"},
      {"too slow", "/slow", quick, absl::StatusCode::kDeadlineExceeded,
       R"(\[error\] read image error,url:http://[^,]+/slow,err:.+)"},
  };
  for (const auto& c : cases) {
    size_t before = Lines().size();
    auto image = DownloadImageToBase64(Url(c.path), c.options);
    ASSERT_FALSE(image.ok()) << c.name;
    EXPECT_EQ(image.status().code(), c.code) << c.name << ": " << image.status();
    auto lines = Lines();
    // Exactly one new line is expected, so a failure logged both by the fetch and by its caller
    // would be caught.
    ASSERT_EQ(lines.size(), before + 1) << c.name;
    EXPECT_THAT(lines.back(), testing::ContainsRegex(c.log_part)) << c.name;
  }
  // The port differs from the store's, so the origin does too. Only the failure is asserted, not
  // its code.
  auto refused = DownloadImageToBase64("http://127.0.0.1:1/a.png");
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(DownloadImageOptions::kDefaultMaxBytes, 30u * 1024 * 1024);
}

// Images come from the file store only: an address elsewhere is not fetched at all, a redirect is
// not followed (not even to the file store itself), and what the other side answered stays in the
// log, out of the error that travels on towards users.
TEST_F(DownloadTest, OnlyTheFileStoreIsFetchedAndNoRedirectIsFollowed) {
  struct Case {
    std::string name;
    std::string address;
    absl::StatusCode code;
    std::string log_part;
  };
  const Case cases[] = {
      {"another host", OutsideUrl("/a.png"), absl::StatusCode::kInvalidArgument,
       "image address outside the file store"},
      {"a redirect away", Url("/away"), absl::StatusCode::kUnavailable, "status:302"},
      {"a redirect nearby", Url("/nearby"), absl::StatusCode::kUnavailable, "status:302"},
      {"an error status", Url("/missing"), absl::StatusCode::kUnavailable, "status:404"},
  };
  for (const Case& c : cases) {
    size_t before = Lines().size();
    auto image = DownloadImageToBase64(c.address);
    ASSERT_FALSE(image.ok()) << c.name;
    EXPECT_EQ(image.status().code(), c.code) << c.name << ": " << image.status();
    // The returned text must carry neither the host nor a status such as 302 or 404, while the log
    // line checked below must have the detail.
    EXPECT_THAT(image.status().message(), testing::Not(HasSubstr("127.0.0.1"))) << c.name;
    EXPECT_THAT(image.status().message(), testing::Not(testing::ContainsRegex("30[0-9]|404")))
        << c.name;
    auto lines = Lines();
    ASSERT_EQ(lines.size(), before + 1) << c.name;
    EXPECT_THAT(lines.back(), HasSubstr(c.log_part)) << c.name;
  }
  // Covers two cases at once: fetching the foreign address directly or following /away would each
  // have raised the count.
  EXPECT_EQ(outside_requests_.load(), 0);
}

}  // namespace
}  // namespace kavrel::tools

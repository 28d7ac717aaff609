#include "appserver/pkg/agent/playground/internal/http_get.h"

#include <filesystem>
#include <fstream>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace kavrel::playground::internal {
namespace {

using ::testing::StartsWith;

// The GPU service's and the web UI's addresses are settings: only an http or https URL is ever
// asked, never a local file or another protocol that libcurl speaks.
TEST(HttpGetTest, AddressesOfOtherProtocolsAreRefusedNotRead) {
  const std::filesystem::path file =
      std::filesystem::path(::testing::TempDir()) / "playground-file-address";
  std::ofstream(file) << R"([{"title":"secret"}])";
  for (const std::string& url :
       {"file://" + file.string(), std::string("ftp://127.0.0.1:1/api/sd-models"),
        std::string("gopher://127.0.0.1:1/")}) {
    SCOPED_TRACE(url);
    absl::StatusOr<std::string> body = HttpGet(url, {});
    ASSERT_FALSE(body.ok()) << *body;
    EXPECT_EQ(body.status().code(), absl::StatusCode::kUnavailable);
    EXPECT_THAT(std::string(body.status().message()), StartsWith("Get \"" + url + "\": "));
  }
}

}  // namespace
}  // namespace kavrel::playground::internal

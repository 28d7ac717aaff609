// The road of one image through the built programs, as the local run starts them: SdClient ->
// `broker` -> `sidecar` -> the web UI stand-in, each a process of its own talking over loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "base/base64.h"
#include "imagegen/pkg/client/sd_client.h"
#include "standins/testing/child_process.h"

namespace {

using kavrel::testing::ChildProcess;
using kavrel::testing::Eventually;
using kavrel::testing::FreeLoopbackPort;
using namespace std::chrono_literals;

std::string Binary(const std::string& name) {
  const char* dir = std::getenv("KAVREL_BINARY_DIR");
  return std::string(dir ? dir : "build") + "/bin/" + name;
}

bool Listening(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return connected;
}

TEST(FirstImage, Txt2ImgThroughBrokerSidecarAndWebui) {
  const int webui_port = FreeLoopbackPort();
  const int broker_port = FreeLoopbackPort();
  const std::string webui = "127.0.0.1:" + std::to_string(webui_port);
  const std::string broker = "127.0.0.1:" + std::to_string(broker_port);

  // The broker and the sidecar read resources/configs/{broker,sidecar}/application.yaml from
  // the working folder, which ctest sets to the source tree.
  auto webui_process = ChildProcess::Spawn(
      {Binary("webui_standin"), "-port", webui, "-generationMs", "300"});
  ASSERT_TRUE(webui_process.ok()) << webui_process.status();
  auto broker_process = ChildProcess::Spawn(
      {Binary("broker"), "-port", std::to_string(broker_port), "-verifyToken=false"});
  ASSERT_TRUE(broker_process.ok()) << broker_process.status();
  auto sidecar_process =
      ChildProcess::Spawn({Binary("sidecar"), "-broker", broker, "-webui", "http://" + webui});
  ASSERT_TRUE(sidecar_process.ok()) << sidecar_process.status();

  ASSERT_TRUE(Eventually([&] { return Listening(broker_port); }, 20s));

  auto client = imagegen::client::NewSdClient(broker, /*broker_tls=*/false, /*broker_token=*/"");
  ASSERT_TRUE(client.ok()) << client.status();
  imagegen::client::InferenceOptions options;
  options.queue = "default";
  options.sd_webui_options = {{"checkpoint", "realisticVisionV51_v51VAE.safetensors"}};
  imagegen::client::CallContext context;
  // The sidecar's first health check of the web UI comes after 3 s; the request waits for it.
  context.deadline = std::chrono::system_clock::now() + 60s;
  int progress_replies = 0;
  auto outcome = (*client)->Txt2Img(
      context, "first-image", R"({"prompt":"a red bag","width":32,"height":24,"seed":7})",
      &options, [] {}, [&](const broker::ProgressResponsePaylod*) { ++progress_replies; });

  ASSERT_TRUE(outcome.result.ok()) << outcome.result.status();
  ASSERT_TRUE(outcome.sidecar.has_value());
  EXPECT_FALSE(outcome.sidecar->empty());
  EXPECT_GE(progress_replies, 1);
  const auto& result = *outcome.result;
  EXPECT_FALSE(result.err()) << result.errmsg();
  ASSERT_EQ(result.images_size(), 1);
  absl::StatusOr<std::string> png = kavrel::Base64Decode(result.images(0));
  ASSERT_TRUE(png.ok()) << png.status();
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

}  // namespace

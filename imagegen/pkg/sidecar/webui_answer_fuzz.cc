// Fuzzes what the sidecar makes of the web UI's answers: generation answers turned into the final
// reply to the broker, and the answers of progress, ControlNet detect, interrogate and the options
// switch, read by the web UI client over real HTTP from a small in-process server that answers
// with the fuzzed status and body.
//
// Input: byte 0 picks the call, byte 1 the answer's status; the rest is the answer's body.
//
// Checks beyond "no crash and no sanitizer report":
//   - a final reply always encodes, and the broker's reader accepts it as a reply with a result;
//     a usable answer's images and info arrive unchanged, an unusable one is reported as err;
//   - detect and interrogate replies built from an accepted answer pass the broker's reader;
//   - a progress answer's "state" is kept as a JSON object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "google/protobuf/stubs/logging.h"
#include "imagegen/pkg/broker/wire.h"
#include "imagegen/pkg/log/log.h"
#include "imagegen/pkg/sidecar/handlers.h"
#include "imagegen/pkg/sidecar/scripted_webui_for_fuzz.h"
#include "imagegen/pkg/sidecar/webui_client.h"
#include "imagegen/proto/broker/broker.pb.h"
#include "nlohmann/json.hpp"

namespace imagegen::sidecar {
namespace {

[[noreturn]] void Fail(std::string_view what, std::string_view body) {
  std::cerr << "webui_answer_fuzz: " << what << "\nbody: " << body << "\n";
  std::abort();
}

using testing::ScriptedWebui;

grpc::ByteBuffer Buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

void CheckFinalReply(bool img2img, long status, bool broken, const std::string& body) {
  HttpResponse response;
  response.status = status;
  response.body.reserve(body.size() + kBodyPadding);
  response.body = body;
  if (broken) response.read_error = absl::UnknownError("unexpected EOF");
  GenerationAnswer answer;
  const absl::Status parsed =
      ParseGenerationAnswer(response, img2img ? "img2img" : "txt2img", answer);

  FinalReply reply = img2img ? EncodeImg2ImgFinalReply("sidecar-1", std::move(response), 3)
                             : EncodeTxt2ImgFinalReply("sidecar-1", std::move(response), 3);
  if (!reply.encoded_ok) Fail("final reply did not encode", body);
  if (reply.answer_error.ok() != parsed.ok()) Fail("final reply disagrees with the parse", body);
  absl::StatusOr<bool> has_result = broker::ScanImageReply(Buffer(reply.encoded));
  if (!has_result.ok() || !*has_result) Fail("broker refuses the final reply", body);
  ::broker::Txt2ImgReply decoded;
  if (!decoded.ParseFromString(reply.encoded)) Fail("client cannot parse the final reply", body);
  if (!decoded.isfinished() || decoded.result().rt() != 3) Fail("final reply fields", body);
  if (parsed.ok()) {
    if (decoded.result().err() ||
        decoded.result().images_size() != static_cast<int>(answer.images.size())) {
      Fail("images lost on the way to the broker", body);
    }
    for (int i = 0; i < decoded.result().images_size(); ++i) {
      if (decoded.result().images(i) != answer.images[static_cast<size_t>(i)]) {
        Fail("image changed on the way to the broker", body);
      }
    }
    if (decoded.result().info() != answer.info) Fail("info changed", body);
  } else if (!decoded.result().err() || decoded.result().errmsg().empty()) {
    Fail("unusable answer not reported as an error", body);
  }
}

void CheckClientCalls(uint8_t call, int status, const std::string& body) {
  ScriptedWebui::Shared().Script({status, body});
  SdWebuiClient client(ScriptedWebui::Shared().Url(), {}, std::chrono::milliseconds(10000));
  const ContextPtr ctx = Context::Background();
  switch (call % 5) {
    case 0: {
      absl::StatusOr<SdProgressRawResponse> progress = client.Progress(true, ctx);
      if (progress.ok()) {
        nlohmann::json state = nlohmann::json::parse(progress->state_json, nullptr, false);
        if (!state.is_object()) Fail("progress state is not an object", body);
      }
      break;
    }
    case 1: {
      absl::StatusOr<SdControlnetDetectResponse> detect =
          client.ControlnetDetect("canny", "aW1hZ2U=", 512, 100, 200, ctx);
      if (detect.ok()) {
        ::broker::ControlnetDetectReply reply;
        reply.set_sidecar("sidecar-1");
        reply.set_info(detect->info);
        for (const std::string& image : detect->images) reply.add_images(image);
        if (!broker::ScanControlnetDetectReply(Buffer(reply.SerializeAsString())).ok()) {
          Fail("broker refuses the detect reply", body);
        }
      }
      break;
    }
    case 2: {
      absl::StatusOr<SdInterrogateResponse> answer = client.Interrogate("clip", "aW1hZ2U=", ctx);
      if (answer.ok()) {
        ::broker::InterrogateReply reply;
        reply.set_sidecar("sidecar-1");
        reply.set_caption(answer->caption);
        if (!broker::ScanInterrogateReply(Buffer(reply.SerializeAsString())).ok()) {
          Fail("broker refuses the interrogate reply", body);
        }
      }
      break;
    }
    case 3: {
      const OptionsMap options = {
          {"checkpoint", "model.safetensors"}, {"vae", "Automatic"}, {"clipStopAtLastLayers", "2"}};
      (void)client.SwitchOptions(&options, ctx);
      break;
    }
    case 4:
      (void)client.HealthCheck(true, ctx);
      (void)client.Interrupt(ctx);
      (void)client.RefreshCheckpoints(ctx);
      break;
  }
}

constexpr int kStatuses[] = {200, 200, 200, 200, 201, 204, 404, 500, 503};

}  // namespace
}  // namespace imagegen::sidecar

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);
  // The client's log lines would drown the fuzzer's output.
  // KAVREL_FUZZ_LOG=1 keeps the log lines, to see what an input did.
  if (std::getenv("KAVREL_FUZZ_LOG") == nullptr) {
    imagegen::log::ProcessLogger().set_level(spdlog::level::off);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace imagegen::sidecar;
  if (size < 2) return 0;
  const uint8_t call = data[0];
  const int status = kStatuses[data[1] % std::size(kStatuses)];
  const bool broken = (data[1] & 0x80) != 0;
  const std::string body(reinterpret_cast<const char*>(data + 2), size - 2);
  if (call % 2 == 0) {
    CheckFinalReply(call % 4 == 2, status, broken, body);
  } else {
    CheckClientCalls(call / 2, status, body);
  }
  return 0;
}

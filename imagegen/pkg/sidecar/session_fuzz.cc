// Fuzzes what the sidecar does with the broker's messages and the web UI's answers, end to end on
// real streams: a scripted broker (FakeBroker) hands the attached sidecar one fuzzed request, and
// a scripted web UI answers the sidecar's calls with fuzzed statuses and bodies.
//
// Input (read with FuzzedDataProvider): the web UI's answer per path, heartbeats before the
// request, the request's command, queue and payload (a request record built from the input, or raw
// bytes), and how the broker ends the stream.
//
// Checks beyond "no crash and no sanitizer report":
//   - every reply the sidecar sends carries the command of the request it answers and parses as
//     that command's reply, and the broker's reader accepts it;
//   - a generation ends with a final reply (isFinished) unless the sidecar ends the attachment;
//   - the sidecar's session ends when cancelled, whatever happened before.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "google/protobuf/stubs/logging.h"
#include "imagegen/pkg/broker/wire.h"
#include "imagegen/pkg/log/log.h"
#include "imagegen/pkg/sidecar/fake_broker_for_test.h"
#include "imagegen/pkg/sidecar/scripted_webui_for_fuzz.h"
#include "imagegen/pkg/sidecar/sidecar.h"
#include "imagegen/pkg/sidecar/webui_client.h"
#include "imagegen/proto/broker/broker.pb.h"

namespace imagegen::sidecar {
namespace {

using testing::FakeBroker;
using testing::FakeSession;
using testing::ScriptedAnswer;
using testing::ScriptedWebui;

[[noreturn]] void Fail(std::string_view what) {
  std::cerr << "sidecar session_fuzz: " << what << "\n";
  std::abort();
}

FakeBroker& Broker() {
  static auto* broker = new FakeBroker();  // lives until the process ends
  return *broker;
}

constexpr int kStatuses[] = {200, 200, 200, 200, 404, 500};

// What a healthy web UI answers on each path the handlers call.
const std::map<std::string, std::string>& GoodAnswers() {
  static const auto* answers = new std::map<std::string, std::string>{
      {"/sdapi/v1/txt2img", R"({"images":["iVBORw0KGgo="],"info":"{\"seed\":1}"})"},
      {"/sdapi/v1/img2img", R"({"images":["aW1n","aW1n"],"info":""})"},
      {"/sdapi/v1/progress", R"({"progress":0.5,"eta_relative":1.0,"state":{},"textinfo":""})"},
      {"/sdapi/v1/options", R"({"sd_model_checkpoint":"model.safetensors","sd_vae":"Automatic",)"
                            R"("CLIP_stop_at_last_layers":2})"},
      {"/sdapi/v1/interrupt", "{}"},
      {"/controlnet/detect", R"({"images":["aW1n"],"info":"Success"})"},
      {"/sdapi/v1/interrogate", R"({"caption":"a red dress"})"},
  };
  return *answers;
}

void ScriptWebui(FuzzedDataProvider& in) {
  std::map<std::string, ScriptedAnswer> script;
  for (const auto& [path, good] : GoodAnswers()) {
    const uint8_t choice = in.ConsumeIntegral<uint8_t>();
    ScriptedAnswer answer;
    answer.status = kStatuses[choice % std::size(kStatuses)];
    answer.body = (choice & 0x80) ? in.ConsumeRandomLengthString(256) : good;
    script[path] = std::move(answer);
  }
  ScriptedWebui::Shared().Script(std::move(script), {200, "{}"});
}

template <typename Request>
std::string BuildGeneration(FuzzedDataProvider& in) {
  Request request;
  request.set_bizid(in.ConsumeRandomLengthString(16));
  request.set_priority(in.ConsumeIntegral<int32_t>());
  auto& options = *request.mutable_sdwebuioptions();
  if (in.ConsumeBool())
    options["checkpoint"] =
        in.ConsumeBool() ? "model.safetensors" : in.ConsumeRandomLengthString(24);
  if (in.ConsumeBool())
    options["vae"] = in.ConsumeBool() ? "Automatic" : in.ConsumeRandomLengthString(16);
  if (in.ConsumeBool()) options["clipStopAtLastLayers"] = in.ConsumeRandomLengthString(8);
  request.set_payload(in.ConsumeRandomLengthString(128));
  return request.SerializeAsString();
}

std::string BuildPayload(FuzzedDataProvider& in, int command) {
  if (in.ConsumeBool()) return in.ConsumeRandomLengthString(128);  // raw bytes
  switch (command) {
    case ::broker::BrokerMessage::TXT2IMG_REQUEST:
      return BuildGeneration<::broker::Txt2ImgRequest>(in);
    case ::broker::BrokerMessage::IMG2IMG_REQUEST:
      return BuildGeneration<::broker::Img2ImgRequest>(in);
    case ::broker::BrokerMessage::CONTROLNET_DETECT_REQUEST: {
      ::broker::ControlnetDetectRequest request;
      request.set_module(in.ConsumeRandomLengthString(16));
      request.set_image(in.ConsumeRandomLengthString(32));
      request.set_processor_res(in.ConsumeIntegral<int32_t>());
      request.set_threshold_a(in.ConsumeIntegral<int32_t>());
      return request.SerializeAsString();
    }
    case ::broker::BrokerMessage::INTERROGATE_REQUEST: {
      ::broker::InterrogateRequest request;
      request.set_model(in.ConsumeRandomLengthString(16));
      request.set_image(in.ConsumeRandomLengthString(32));
      return request.SerializeAsString();
    }
    default:
      return in.ConsumeRandomLengthString(32);
  }
}

grpc::ByteBuffer Buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// Checks one reply against the request it answers; true for a final generation reply.
bool CheckReply(int request_command, const ::broker::SidecarMessage& reply) {
  switch (request_command) {
    case ::broker::BrokerMessage::TXT2IMG_REQUEST:
    case ::broker::BrokerMessage::IMG2IMG_REQUEST: {
      const bool txt = request_command == ::broker::BrokerMessage::TXT2IMG_REQUEST;
      if (reply.command() != (txt ? ::broker::SidecarMessage::TXT2IMG_RESPONSE
                                  : ::broker::SidecarMessage::IMG2IMG_RESPONSE)) {
        Fail("generation reply with another command");
      }
      ::broker::Txt2ImgReply decoded;
      if (!decoded.ParseFromString(reply.payload())) Fail("generation reply does not parse");
      if (!broker::ScanImageReply(Buffer(reply.payload())).ok()) Fail("broker refuses the reply");
      return decoded.isfinished();
    }
    case ::broker::BrokerMessage::CONTROLNET_DETECT_REQUEST:
      if (reply.command() != ::broker::SidecarMessage::CONTROLNET_DETECT_RESPONSE) {
        Fail("detect reply with another command");
      }
      if (!broker::ScanControlnetDetectReply(Buffer(reply.payload())).ok()) {
        Fail("broker refuses the detect reply");
      }
      return true;
    case ::broker::BrokerMessage::INTERROGATE_REQUEST:
      if (reply.command() != ::broker::SidecarMessage::INTERROGATE_RESPONSE) {
        Fail("interrogate reply with another command");
      }
      if (!broker::ScanInterrogateReply(Buffer(reply.payload())).ok()) {
        Fail("broker refuses the interrogate reply");
      }
      return true;
    default:
      Fail("a reply to a command the sidecar does not handle");
  }
}

void RunOne(FuzzedDataProvider& in) {
  FakeBroker& broker = Broker();
  // Attachments left from the previous input (the sidecar attaches again after each one).
  while (auto stale = broker.NextSession(std::chrono::milliseconds(0))) {
    stale->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "broker stopped"));
  }
  ScriptWebui(in);

  SdWebuiClient webui(ScriptedWebui::Shared().Url(), {}, std::chrono::milliseconds(5000));
  SidecarOptions options;
  options.name = "fuzz-sidecar";
  options.broker = broker.Address();
  options.support_models = "sd15";
  options.progress_period = std::chrono::milliseconds(20);
  Sidecar sidecar(options, webui);
  ContextPtr ctx = Context::Background();
  ContextPtr run_ctx = Context::WithCancel(ctx);
  std::future<absl::Status> run =
      std::async(std::launch::async, [&] { return sidecar.Start(run_ctx); });

  std::shared_ptr<FakeSession> session = broker.NextSession(std::chrono::milliseconds(5000));
  if (session == nullptr) Fail("the sidecar did not attach");
  std::optional<::broker::SidecarMessage> join = session->Read();
  if (!join || join->command() != ::broker::SidecarMessage::JOIN_REQUEST) Fail("no join request");
  session->Write(testing::JoinResponse());
  for (int i = in.ConsumeIntegralInRange(0, 2); i > 0; --i) session->Write(testing::Heartbeat());

  const int command = in.ConsumeIntegralInRange(0, 7);  // 6 and 7 are no command at all
  ::broker::BrokerMessage request;
  request.set_command(static_cast<::broker::BrokerMessage::Command>(command));
  request.set_queue(in.ConsumeBool() ? "default" : in.ConsumeRandomLengthString(12));
  request.set_payload(BuildPayload(in, command));
  // The broker only writes queues it parsed from a client's request (valid UTF-8): a message the
  // sidecar cannot parse at all is not one a broker sends.
  if (::broker::BrokerMessage check; !check.ParseFromString(request.SerializeAsString())) {
    request.set_queue("default");
  }
  session->Write(request);

  const bool answered_kind = command == ::broker::BrokerMessage::TXT2IMG_REQUEST ||
                             command == ::broker::BrokerMessage::IMG2IMG_REQUEST ||
                             command == ::broker::BrokerMessage::CONTROLNET_DETECT_REQUEST ||
                             command == ::broker::BrokerMessage::INTERROGATE_REQUEST;
  // A heartbeat is no request: the sidecar goes on waiting, and there is nothing to read.
  const bool heartbeat = command == ::broker::BrokerMessage::HEARTBEAT_REQUEST;
  // Every request is answered, or the attachment ends, in bounded time.
  std::promise<void> read_done;
  std::future<void> watchdog = std::async(std::launch::async, [done = read_done.get_future()] {
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      Fail("the sidecar neither answered its request nor ended the attachment");
    }
  });
  bool final_reply = false;
  for (int replies = 0; replies < 200 && !final_reply && !heartbeat; ++replies) {
    std::optional<::broker::SidecarMessage> reply = session->Read();
    if (!reply) break;  // the sidecar half-closed, or ended the attachment
    if (!answered_kind) Fail("the sidecar answered a request it cannot handle");
    final_reply = CheckReply(command, *reply);
  }
  read_done.set_value();
  watchdog.wait();
  const bool end_ok = in.ConsumeBool();
  session->Finish(end_ok ? grpc::Status::OK
                         : grpc::Status(grpc::StatusCode::INTERNAL, "broker gone"));
  if (end_ok && !final_reply && !heartbeat) {
    // An attachment that ends well attaches again; one that carried a request must have
    // answered it first.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < give_up &&
           run.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      if (std::shared_ptr<FakeSession> again = broker.NextSession(std::chrono::milliseconds(10))) {
        again->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "broker stopped"));
        Fail("the sidecar went on without answering its request");
        break;
      }
    }
  }
  run_ctx->Cancel();
  if (run.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    Fail("the sidecar did not stop when cancelled");
  }
  (void)run.get();
}

}  // namespace
}  // namespace imagegen::sidecar

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);
  // KAVREL_FUZZ_LOG=1 keeps the log lines, to see what an input did.
  if (std::getenv("KAVREL_FUZZ_LOG") == nullptr) {
    imagegen::log::ProcessLogger().set_level(spdlog::level::off);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  imagegen::sidecar::RunOne(in);
  return 0;
}

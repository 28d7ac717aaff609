// Fuzzes how the broker handles its peers' messages, on real streams of an in-process broker: a
// sidecar attaches with a fuzzed join, a client calls one of the SdApi methods with a fuzzed
// request, and the sidecar answers the request it is handed with fuzzed replies (records built
// from the input, or raw bytes) before it ends the stream or breaks it.
//
// Input (read with FuzzedDataProvider): the join, the call and its request, the replies and the
// way the sidecar leaves.
//
// Checks beyond "no crash and no sanitizer report":
//   - the client never gets a reply it cannot parse;
//   - the request a sidecar is handed parses, and carries the client's fields;
//   - after every exchange the broker still answers Load, and no sidecar stays counted as available
//     or running, nor any request as pending.
#include <fuzzer/FuzzedDataProvider.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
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
#include "imagegen/pkg/broker/testing_util.h"
#include "imagegen/pkg/log/log.h"
#include "imagegen/proto/broker/broker.grpc.pb.h"

namespace imagegen::broker {
namespace {

using Clock = std::chrono::system_clock;

[[noreturn]] void Fail(std::string_view what) {
  std::cerr << "broker session_fuzz: " << what << "\n";
  std::abort();
}

testing::TestBroker& Broker() {
  static auto* broker = new testing::TestBroker(testing::Pools("sd15", {"default"}));
  return *broker;
}

std::string Text(FuzzedDataProvider& in, size_t max, std::string_view usual) {
  return in.ConsumeBool() ? std::string(usual) : in.ConsumeRandomLengthString(max);
}

// The join payload, and whether the broker can place a sidecar that sends it (every sidecar of
// pool "sd15" serves the queue "default").
std::pair<std::string, bool> BuildJoin(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return {in.ConsumeRandomLengthString(64), false};  // raw bytes
  ::broker::SidecarJoinRequestPaylod join;
  join.set_name(Text(in, 16, "fuzz-sidecar"));
  auto& labels = *join.mutable_labels();
  if (in.ConsumeIntegralInRange(0, 3) != 0) labels["supportModels"] = Text(in, 8, "sd15");
  if (in.ConsumeBool()) labels["checkpoint"] = Text(in, 16, "model.safetensors");
  if (in.ConsumeBool()) labels[in.ConsumeRandomLengthString(8)] = in.ConsumeRandomLengthString(8);
  auto it = labels.find("supportModels");
  return {join.SerializeAsString(), it != labels.end() && it->second == "sd15"};
}

template <typename Request>
void FillCommon(FuzzedDataProvider& in, Request& request) {
  request.set_queue(in.ConsumeIntegralInRange(0, 3) == 0 ? in.ConsumeRandomLengthString(8)
                                                         : (in.ConsumeBool() ? "default" : "free"));
  request.set_priority(in.ConsumeIntegralInRange<int32_t>(-2, 12));
  request.set_bizid(in.ConsumeRandomLengthString(12));
  if (in.ConsumeBool())
    (*request.mutable_preference())["checkpoint"] = Text(in, 12, "model.safetensors");
}

template <typename Request>
Request BuildGeneration(FuzzedDataProvider& in) {
  Request request;
  FillCommon(in, request);
  auto& options = *request.mutable_sdwebuioptions();
  if (in.ConsumeBool()) options["checkpoint"] = Text(in, 16, "model.safetensors");
  if (in.ConsumeBool()) options["vae"] = Text(in, 12, "Automatic");
  request.set_payload(in.ConsumeRandomLengthString(96));
  return request;
}

// A reply the sidecar sends: a reply record built from the input, or raw bytes.
std::string BuildReply(FuzzedDataProvider& in, int command) {
  if (in.ConsumeIntegralInRange(0, 3) == 0) return in.ConsumeRandomLengthString(64);
  if (command == ::broker::SidecarMessage::CONTROLNET_DETECT_RESPONSE) {
    ::broker::ControlnetDetectReply reply;
    reply.set_sidecar(Text(in, 12, "fuzz-sidecar"));
    reply.set_info(in.ConsumeRandomLengthString(16));
    for (int i = in.ConsumeIntegralInRange(0, 2); i > 0; --i) reply.add_images("aW1n");
    return reply.SerializeAsString();
  }
  if (command == ::broker::SidecarMessage::INTERROGATE_RESPONSE) {
    ::broker::InterrogateReply reply;
    reply.set_sidecar(Text(in, 12, "fuzz-sidecar"));
    reply.set_caption(in.ConsumeRandomLengthString(16));
    return reply.SerializeAsString();
  }
  ::broker::Txt2ImgReply reply;
  reply.set_sidecar(Text(in, 12, "fuzz-sidecar"));
  reply.set_isfinished(in.ConsumeBool());
  reply.mutable_progress()->set_progress(in.ConsumeFloatingPoint<float>());
  if (in.ConsumeBool()) {
    auto* result = reply.mutable_result();
    for (int i = in.ConsumeIntegralInRange(0, 2); i > 0; --i) result->add_images("aW1n");
    result->set_info(in.ConsumeRandomLengthString(16));
    result->set_err(in.ConsumeBool());
    result->set_errmsg(in.ConsumeRandomLengthString(16));
  }
  return reply.SerializeAsString();
}

// Fails on a reply the client could not parse; any other end of a call is the broker's answer.
void CheckCallStatus(const grpc::Status& status) {
  if (status.error_code() == grpc::StatusCode::INTERNAL &&
      status.error_message().find("deserializ") != std::string::npos) {
    Fail("the client got a reply it cannot parse: " + status.error_message());
  }
}

// One client call; returns when it has ended (its deadline bounds it).
// How long the next call may wait; set right before it starts.
std::atomic<int> deadline_ms{150};

void Call(int kind, FuzzedDataProvider& in, std::string* sent_bizid, std::string* queue,
          std::function<void()>* start) {
  auto stub = Broker().SdApi();
  auto context = std::make_shared<grpc::ClientContext>();
  switch (kind) {
    case 0:
    case 1: {
      if (kind == 0) {
        auto request = BuildGeneration<::broker::Txt2ImgRequest>(in);
        *sent_bizid = request.bizid();
        *queue = request.queue();
        *start = [stub = std::shared_ptr(std::move(stub)), context, request] {
          context->set_deadline(Clock::now() + std::chrono::milliseconds(deadline_ms.load()));
          auto reader = stub->Txt2Img(context.get(), request);
          ::broker::Txt2ImgReply reply;
          while (reader->Read(&reply)) {
          }
          CheckCallStatus(reader->Finish());
        };
      } else {
        auto request = BuildGeneration<::broker::Img2ImgRequest>(in);
        *sent_bizid = request.bizid();
        *queue = request.queue();
        *start = [stub = std::shared_ptr(std::move(stub)), context, request] {
          context->set_deadline(Clock::now() + std::chrono::milliseconds(deadline_ms.load()));
          auto reader = stub->Img2Img(context.get(), request);
          ::broker::Img2ImgReply reply;
          while (reader->Read(&reply)) {
          }
          CheckCallStatus(reader->Finish());
        };
      }
      break;
    }
    case 2: {
      ::broker::ControlnetDetectRequest request;
      FillCommon(in, request);
      request.set_module(Text(in, 8, "canny"));
      request.set_image(in.ConsumeRandomLengthString(32));
      *sent_bizid = request.bizid();
      *queue = "default";  // detect and interrogate always wait in "default"
      *start = [stub = std::shared_ptr(std::move(stub)), context, request] {
        ::broker::ControlnetDetectReply reply;
        context->set_deadline(Clock::now() + std::chrono::milliseconds(deadline_ms.load()));
        CheckCallStatus(stub->ControlnetDetect(context.get(), request, &reply));
      };
      break;
    }
    default: {
      ::broker::InterrogateRequest request;
      request.set_bizid(in.ConsumeRandomLengthString(12));
      request.set_model(Text(in, 8, "clip"));
      request.set_image(in.ConsumeRandomLengthString(32));
      *sent_bizid = request.bizid();
      *queue = "default";
      *start = [stub = std::shared_ptr(std::move(stub)), context, request] {
        ::broker::InterrogateReply reply;
        context->set_deadline(Clock::now() + std::chrono::milliseconds(deadline_ms.load()));
        CheckCallStatus(stub->Interrogate(context.get(), request, &reply));
      };
      break;
    }
  }
}

// The request a sidecar is handed must parse as the call's request, with the client's id.
void CheckHanded(const ::broker::BrokerMessage& message, int kind, const std::string& bizid) {
  bool parsed = false;
  std::string got;
  switch (message.command()) {
    case ::broker::BrokerMessage::TXT2IMG_REQUEST: {
      ::broker::Txt2ImgRequest r;
      parsed = kind == 0 && r.ParseFromString(message.payload());
      got = r.bizid();
      break;
    }
    case ::broker::BrokerMessage::IMG2IMG_REQUEST: {
      ::broker::Img2ImgRequest r;
      parsed = kind == 1 && r.ParseFromString(message.payload());
      got = r.bizid();
      break;
    }
    case ::broker::BrokerMessage::CONTROLNET_DETECT_REQUEST: {
      ::broker::ControlnetDetectRequest r;
      parsed = kind == 2 && r.ParseFromString(message.payload());
      got = r.bizid();
      break;
    }
    case ::broker::BrokerMessage::INTERROGATE_REQUEST: {
      ::broker::InterrogateRequest r;
      parsed = kind == 3 && r.ParseFromString(message.payload());
      got = r.bizid();
      break;
    }
    default:
      Fail("the sidecar was handed an unknown command");
  }
  if (!parsed) Fail("the sidecar was handed a request it cannot parse");
  if (got != bizid) Fail("the sidecar was handed another request");
}

void RunOne(FuzzedDataProvider& in) {
  testing::TestBroker& broker = Broker();
  auto attach = ::broker::Broker::NewStub(broker.NewChannel());
  grpc::ClientContext sidecar_ctx;
  sidecar_ctx.set_deadline(Clock::now() + std::chrono::seconds(5));
  auto stream = attach->Attach(&sidecar_ctx);

  // Join.
  ::broker::SidecarMessage join;
  const int join_command =
      in.ConsumeIntegralInRange(0, 7) < 6 ? 0 : in.ConsumeIntegralInRange(1, 6);
  join.set_command(static_cast<::broker::SidecarMessage::Command>(join_command));
  auto [join_payload, placeable] = BuildJoin(in);
  join.set_payload(std::move(join_payload));
  ::broker::BrokerMessage message;
  const bool joined = stream->Write(join) && stream->Read(&message) &&
                      message.command() == ::broker::BrokerMessage::JOIN_RESPONSE;

  // The call, in a task of its own; the sidecar side runs here. A call this sidecar cannot serve
  // waits for its deadline: keep that short.
  const int kind = in.ConsumeIntegralInRange(0, 3);
  std::string bizid;
  std::string queue;
  std::function<void()> call;
  Call(kind, in, &bizid, &queue, &call);
  const bool servable = joined && join_command == 0 && placeable && queue == "default";
  std::function<void()> start = call;
  std::atomic<bool> handed{false};
  std::future<void> client = std::async(std::launch::async, [&] {
    deadline_ms.store(servable ? 1500 : 150);
    start();
  });
  // A request that never reaches this sidecar (another queue, a refused join) must not hold the
  // sidecar's side past the call's end.
  std::future<void> watch = std::async(std::launch::async, [&] {
    client.wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!handed.load()) sidecar_ctx.TryCancel();
  });

  bool got_request = false;
  while (joined && stream->Read(&message)) {
    if (message.command() == ::broker::BrokerMessage::HEARTBEAT_REQUEST) continue;
    handed.store(true);
    got_request = true;
    break;
  }
  if (got_request) {
    CheckHanded(message, kind, bizid);
    for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) {
      ::broker::SidecarMessage reply;
      const int command = in.ConsumeIntegralInRange(0, 4) == 0 ? in.ConsumeIntegralInRange(0, 6)
                                                               : (kind == 0   ? 2
                                                                  : kind == 1 ? 1
                                                                  : kind == 2 ? 3
                                                                              : 4);
      reply.set_command(static_cast<::broker::SidecarMessage::Command>(command));
      reply.set_payload(BuildReply(in, command));
      if (!stream->Write(reply)) break;
    }
  }
  if (in.ConsumeBool()) {
    stream->WritesDone();
    while (stream->Read(&message)) {
    }
    (void)stream->Finish();
  } else {
    sidecar_ctx.TryCancel();
    (void)stream->Finish();
  }
  client.wait();
  watch.wait();

  // The broker goes on: Load answers, and nothing stays counted once every call has ended.
  auto stub = broker.SdApi();
  grpc::ClientContext load_ctx;
  load_ctx.set_deadline(Clock::now() + std::chrono::seconds(5));
  ::broker::LoadReply load;
  if (!stub->Load(&load_ctx, ::broker::LoadRequest(), &load).ok()) Fail("Load failed");
  const bool settled = testing::Eventually(
      [&] {
        return broker.GaugeSum("sd_webui_broker_available_sidecars") == 0 &&
               broker.GaugeSum("sd_webui_broker_running_sidecars") == 0 &&
               broker.GaugeSum("sd_webui_broker_pending_requests") == 0;
      },
      std::chrono::milliseconds(5000));
  if (!settled) Fail("a sidecar or request stays counted after the exchange ended");
}

}  // namespace
}  // namespace imagegen::broker

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);
  // KAVREL_FUZZ_LOG=1 keeps the log lines, to see what an input did.
  if (std::getenv("KAVREL_FUZZ_LOG") == nullptr) {
    imagegen::log::ProcessLogger().set_level(spdlog::level::off);
  }
  (void)imagegen::broker::Broker();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  imagegen::broker::RunOne(in);
  return 0;
}

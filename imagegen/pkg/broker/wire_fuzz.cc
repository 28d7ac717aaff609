// Fuzzes the broker's own protobuf readers and writers, which stand between the network and the
// relay: the sidecar's messages and replies (read in place, without the generated parser) and the
// clients' requests (parsed without their large field, then passed on with the completed
// preference). The generated protobuf parser is the reference they must agree with.
//
// Input: byte 0 picks what the rest is (a SidecarMessage, or one of the four client requests),
// byte 1 how the bytes are cut into slices (gRPC hands over messages in several slices).
//
// Checks beyond "no crash and no sanitizer report":
//   - the broker's readers accept what the generated parser accepts (in protobuf's own encoding;
//     groups, which no peer writes, are refused) with the same result: command and payload of a
//     SidecarMessage, the presence of a result in an image reply, every field but the skipped one
//     of a request; and they accept nothing the generated parser refuses;
//   - an image, detect or interrogate reply the broker passes on parses for the client, and a
//     request it passes on parses for the sidecar;
//   - the request the broker sends on parses for the sidecar, with the client's fields and the
//     checkpoint and VAE preference taken from its web UI options.
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "google/protobuf/stubs/logging.h"
#include "google/protobuf/util/message_differencer.h"
#include "imagegen/pkg/broker/session.h"
#include "imagegen/pkg/broker/text.h"
#include "imagegen/pkg/broker/wire.h"
#include "imagegen/pkg/log/log.h"
#include "imagegen/proto/broker/broker.pb.h"

namespace imagegen::broker {
namespace {

[[noreturn]] void Fail(std::string_view what, std::string_view bytes) {
  std::cerr << "wire_fuzz: " << what << " (" << bytes.size() << " bytes)\n";
  std::abort();
}

// The bytes as a buffer of up to eight slices, cut where `cuts` says.
grpc::ByteBuffer Buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

grpc::ByteBuffer Sliced(std::string_view bytes, uint8_t cuts) {
  std::vector<grpc::Slice> slices;
  size_t start = 0;
  for (int i = 0; i < 8 && start < bytes.size(); ++i) {
    const size_t step = (cuts >> (i % 4)) % 7;
    const size_t len = i == 7 ? bytes.size() - start : std::min(step, bytes.size() - start);
    slices.emplace_back(bytes.data() + start, len);  // copies
    start += len;
  }
  if (start < bytes.size()) slices.emplace_back(bytes.data() + start, bytes.size() - start);
  return grpc::ByteBuffer(slices.data(), slices.size());
}

std::string Flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (buffer.Valid() && buffer.Dump(&slices).ok()) {
    for (const grpc::Slice& s : slices)
      out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return out;
}

// The bytes as protobuf writes them itself: unknown fields (groups among them, a wire type no
// peer of the broker writes) dropped.
template <typename Message>
std::string Canonical(const Message& message) {
  Message copy = message;
  copy.DiscardUnknownFields();
  return copy.SerializeAsString();
}

// A reply the broker checks in place and passes on: it must pass only what the client parses,
// and pass whatever the client parses in protobuf's own encoding. Returns the scan of that
// encoding when the client parses the reply.
template <typename Reply, typename Scan>
void CheckReplyScan(Scan scan, const std::string& payload) {
  Reply reply;
  const bool parsed = reply.ParseFromString(payload);
  const auto scanned = scan(Buffer(payload));
  if (scanned.ok() && !parsed) Fail("broker passes on a reply the client cannot parse", payload);
  if (!parsed) return;
  const auto canonical = scan(Buffer(Canonical(reply)));
  if (!canonical.ok()) Fail("broker refuses a reply the client parses", payload);
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(canonical)>, absl::StatusOr<bool>>) {
    if (*canonical != reply.has_result()) Fail("result presence differs", payload);
    if (scanned.ok() && *scanned != reply.has_result()) Fail("result presence differs", payload);
  }
}

void CheckSidecarMessage(std::string_view bytes, uint8_t cuts) {
  absl::StatusOr<RawSidecarMessage> ours = ParseSidecarMessage(Sliced(bytes, cuts));
  ::broker::SidecarMessage reference;
  const bool reference_ok = reference.ParseFromString(std::string(bytes));
  if (ours.ok() && !reference_ok) Fail("broker accepts a SidecarMessage protobuf refuses", bytes);
  if (reference_ok) {
    absl::StatusOr<RawSidecarMessage> canonical =
        ParseSidecarMessage(Sliced(Canonical(reference), cuts));
    if (!canonical.ok()) Fail("broker refuses a SidecarMessage protobuf writes", bytes);
    for (const auto* m : {&canonical, &ours}) {
      if (!m->ok()) continue;
      if ((*m)->command != static_cast<int32_t>(reference.command())) {
        Fail("command differs", bytes);
      }
      if (Flatten((*m)->payload) != reference.payload()) Fail("payload differs", bytes);
    }
  }
  if (!ours.ok()) return;

  const std::string payload = Flatten(ours->payload);
  switch (ours->command) {
    case ::broker::SidecarMessage::JOIN_REQUEST: {
      ::broker::SidecarJoinRequestPaylod join;
      if (!ParseFromByteBuffer(ours->payload, &join)) return;
      const std::map<std::string, std::string> labels(join.labels().begin(), join.labels().end());
      (void)MapText(labels);
      (void)LabelToKey(labels);
      break;
    }
    case ::broker::SidecarMessage::TXT2IMG_RESPONSE:
    case ::broker::SidecarMessage::IMG2IMG_RESPONSE:
      CheckReplyScan<::broker::Txt2ImgReply>(
          [](const grpc::ByteBuffer& b) { return ScanImageReply(b); }, payload);
      break;
    case ::broker::SidecarMessage::CONTROLNET_DETECT_RESPONSE:
      CheckReplyScan<::broker::ControlnetDetectReply>(
          [](const grpc::ByteBuffer& b) { return ScanControlnetDetectReply(b); }, payload);
      break;
    case ::broker::SidecarMessage::INTERROGATE_RESPONSE:
      CheckReplyScan<::broker::InterrogateReply>(
          [](const grpc::ByteBuffer& b) { return ScanInterrogateReply(b); }, payload);
      break;
    default:
      break;
  }
}

// `Request` parsed without `field`, as the broker does, against the full parse.
template <typename Request>
bool CheckPartialParse(std::string_view bytes, uint8_t cuts, int field, bool is_text,
                       Request* ours) {
  const absl::Status parsed = ParseWithoutField(Sliced(bytes, cuts), field, is_text, ours);
  Request reference;
  if (!reference.ParseFromString(std::string(bytes))) {
    // The client's bytes travel on to the sidecar as they are: what its parser refuses must not
    // get that far.
    if (parsed.ok()) Fail("broker accepts a request the sidecar cannot parse", bytes);
    return false;
  }
  if (!parsed.ok()) Fail("broker refuses a request protobuf accepts", bytes);
  const google::protobuf::FieldDescriptor* skipped =
      reference.GetDescriptor()->FindFieldByNumber(field);
  reference.GetReflection()->ClearField(&reference, skipped);
  Request compared = *ours;
  compared.GetReflection()->ClearField(&compared, skipped);  // a wrong-typed field 6 is unknown
  if (!google::protobuf::util::MessageDifferencer::Equals(compared, reference)) {
    Fail("partial parse differs from the full parse", bytes);
  }
  return true;
}

// What the broker sends on for an image call: the client's bytes, the preference entries taken
// from the web UI options appended, wrapped in a BrokerMessage.
template <typename Request>
void CheckImageRequest(std::string_view bytes, uint8_t cuts, int command) {
  Request request;
  if (!CheckPartialParse(bytes, cuts, 6, false, &request)) return;
  auto option = [&](const char* key) {
    auto it = request.sdwebuioptions().find(key);
    return it == request.sdwebuioptions().end() ? std::string() : it->second;
  };
  const std::string suffix = EncodeMapEntry(4, "checkpoint", option("checkpoint")) +
                             EncodeMapEntry(4, "vae", option("vae"));
  (void)MapText(request.sdwebuioptions());
  const std::string queue = request.queue();
  const grpc::ByteBuffer sent = EncodeBrokerMessage(command, Sliced(bytes, cuts), suffix, queue);
  ::broker::BrokerMessage message;
  if (!message.ParseFromString(Flatten(sent))) Fail("broker message does not parse", bytes);
  if (message.command() != command || message.queue() != queue) Fail("envelope differs", bytes);
  Request at_sidecar;
  if (!at_sidecar.ParseFromString(message.payload())) {
    Fail("request passed on does not parse at the sidecar", bytes);
  }
  if (at_sidecar.preference().at("checkpoint") != option("checkpoint") ||
      at_sidecar.preference().at("vae") != option("vae")) {
    Fail("preference passed on differs from the options", bytes);
  }
  if (at_sidecar.bizid() != request.bizid() || at_sidecar.priority() != request.priority()) {
    Fail("request fields changed on the way", bytes);
  }
}

}  // namespace
}  // namespace imagegen::broker

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The generated parser logs every invalid UTF-8 text it meets, the label check every refusal.
  google::protobuf::SetLogHandler(nullptr);
  if (std::getenv("KAVREL_FUZZ_LOG") == nullptr) {
    imagegen::log::ProcessLogger().set_level(spdlog::level::off);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace imagegen::broker;
  if (size < 2) return 0;
  const uint8_t cuts = data[1];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  switch (data[0] % 5) {
    case 0:
      CheckSidecarMessage(bytes, cuts);
      break;
    case 1:
      CheckImageRequest<::broker::Txt2ImgRequest>(bytes, cuts,
                                                  ::broker::BrokerMessage::TXT2IMG_REQUEST);
      break;
    case 2:
      CheckImageRequest<::broker::Img2ImgRequest>(bytes, cuts,
                                                  ::broker::BrokerMessage::IMG2IMG_REQUEST);
      break;
    case 3: {
      ::broker::ControlnetDetectRequest request;
      (void)CheckPartialParse(bytes, cuts, 6, true, &request);
      break;
    }
    case 4: {
      ::broker::InterrogateRequest request;
      (void)CheckPartialParse(bytes, cuts, 3, true, &request);
      break;
    }
  }
  return 0;
}

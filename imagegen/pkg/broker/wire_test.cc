/*
 * Exercises the slice-based protobuf readers and writers against messages built with the generated
 * classes. Input is mostly serialized by protobuf, sometimes extended or damaged by hand-written
 * wire bytes, then cut by Chunked into small slices before it reaches the function under test.
 * Flatten goes the other way, joining slices so that a shared payload can be compared or parsed
 * again. The tests share no state beyond these two helpers, so they can run in any order.
 */
#include "imagegen/pkg/broker/wire.h"

#include "gtest/gtest.h"
#include "imagegen/proto/broker/broker.pb.h"

namespace imagegen::broker {
namespace {

// Splits bytes into slices of `chunk` bytes, as a transport may deliver them.
grpc::ByteBuffer Chunked(const std::string& bytes, size_t chunk) {
  std::vector<grpc::Slice> slices;
  // `chunk` must be positive, since zero would never advance `i`. The last slice may be shorter,
  // and empty input gives a buffer with no slices.
  for (size_t i = 0; i < bytes.size(); i += chunk) {
    slices.emplace_back(bytes.substr(i, chunk));
  }
  return grpc::ByteBuffer(slices.data(), slices.size());
}

std::string Flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  (void)buffer.Dump(&slices);
  std::string out;
  for (const auto& slice : slices) out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return out;
}

TEST(WireTest, SidecarMessageSplitsOverAnySliceBoundary) {
  ::broker::Txt2ImgReply reply;
  reply.set_sidecar("s1");
  // 5000 needs a two-byte length varint (0x88 0x27), so one-byte chunks split the enclosing
  // payload's length prefix as well as its data.
  reply.mutable_result()->add_images(std::string(5000, 'x'));
  ::broker::SidecarMessage message;
  message.set_command(::broker::SidecarMessage::TXT2IMG_RESPONSE);
  message.set_payload(reply.SerializeAsString());
  std::string bytes = message.SerializeAsString();
  // The extra field follows the payload, so the reader has to resume at the right byte after
  // skipping thousands of payload bytes.
  bytes += std::string("\x28\x07", 2);  // unknown varint field 5
  for (size_t chunk : {1u, 3u, 7u, 4096u, 100000u}) {
    auto raw = ParseSidecarMessage(Chunked(bytes, chunk));
    ASSERT_TRUE(raw.ok()) << chunk;
    EXPECT_EQ(raw->command, ::broker::SidecarMessage::TXT2IMG_RESPONSE);
    EXPECT_EQ(Flatten(raw->payload), message.payload());
  }
  // Half of the message ends inside the payload, whose declared length then exceeds the bytes
  // left.
  EXPECT_FALSE(ParseSidecarMessage(Chunked(bytes.substr(0, bytes.size() / 2), 10)).ok());
  // 0x0b is field 1 with wire type 3, a group start. This reader refuses it, whereas
  // ParseWithoutField falls back to a full parse.
  EXPECT_FALSE(ParseSidecarMessage(Chunked("\x0b\x01", 2)).ok());  // group wire type
  auto empty = ParseSidecarMessage(grpc::ByteBuffer());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->command, 0);
  EXPECT_EQ(empty->payload.Length(), 0u);
}

TEST(WireTest, BrokerMessageCarriesTheRequestWithTheAmendedPreference) {
  ::broker::Txt2ImgRequest request;
  request.set_queue("q");
  (*request.mutable_preference())["checkpoint"] = "B";
  (*request.mutable_preference())["k"] = "S";
  request.set_payload(std::string(1000, 'p'));
  // The suffix lands inside the payload, after the request's own entries: the later "checkpoint" A
  // beats B, "k" has no rival and stays, and "vae" must be present even though its value is empty.
  const std::string suffix = EncodeMapEntry(4, "checkpoint", "A") + EncodeMapEntry(4, "vae", "");
  grpc::ByteBuffer encoded = EncodeBrokerMessage(::broker::BrokerMessage::TXT2IMG_REQUEST,
                                                 Chunked(request.SerializeAsString(), 100),
                                                 suffix, "free");
  ::broker::BrokerMessage message;
  ASSERT_TRUE(message.ParseFromString(Flatten(encoded)));
  EXPECT_EQ(message.command(), ::broker::BrokerMessage::TXT2IMG_REQUEST);
  // The envelope's queue comes from the argument and is independent of the "q" inside the request.
  EXPECT_EQ(message.queue(), "free");
  ::broker::Txt2ImgRequest forwarded;
  ASSERT_TRUE(forwarded.ParseFromString(message.payload()));
  EXPECT_EQ(forwarded.preference().at("checkpoint"), "A");
  EXPECT_EQ(forwarded.preference().at("vae"), "");
  EXPECT_EQ(forwarded.preference().at("k"), "S");
  EXPECT_EQ(forwarded.payload(), request.payload());

  // An empty message with no queue encodes exactly as the generated serializer does.
  grpc::ByteBuffer heartbeat =
      EncodeBrokerMessage(::broker::BrokerMessage::HEARTBEAT_REQUEST, grpc::ByteBuffer(), "", "");
  ::broker::BrokerMessage expected;
  expected.set_command(::broker::BrokerMessage::HEARTBEAT_REQUEST);
  // Proto3 omits empty fields, so a zero-length payload or queue written out would still parse but
  // fail this byte comparison.
  EXPECT_EQ(Flatten(heartbeat), expected.SerializeAsString());
}

TEST(WireTest, ImageRepliesAreCheckedInPlace) {
  ::broker::Txt2ImgReply progress;
  progress.set_sidecar("s");
  progress.mutable_progress()->set_progress(0.5);
  ::broker::Txt2ImgReply final_reply = progress;
  final_reply.mutable_result()->add_images(std::string(10000, 'Q'));
  final_reply.mutable_result()->set_info("{\"seed\": 1, \"note\": \"caf\xc3\xa9\"}");
  final_reply.set_isfinished(true);
  ::broker::Txt2ImgReply error_result;
  // No images here: the presence of the result field decides the answer, not what it contains.
  error_result.mutable_result()->set_err(true);

  EXPECT_EQ(*ScanImageReply(Chunked(progress.SerializeAsString(), 3)), false);
  EXPECT_EQ(*ScanImageReply(Chunked(final_reply.SerializeAsString(), 777)), true);
  EXPECT_EQ(*ScanImageReply(Chunked(error_result.SerializeAsString(), 1)), true);
  EXPECT_EQ(*ScanImageReply(grpc::ByteBuffer()), false);  // an empty reply is valid

  // Whatever the scan refuses, the generated parser refuses too.
  std::string bad_utf8 = final_reply.SerializeAsString();
  // Replacing one byte in place keeps all lengths right, so only the UTF-8 check can refuse this
  // input.
  bad_utf8[bad_utf8.find("QQQQ")] = '\xff';
  std::string truncated = final_reply.SerializeAsString();
  truncated.resize(truncated.size() - 40);  // into the result
  ::broker::Txt2ImgReply broken_progress;
  broken_progress.set_sidecar("s");
  // Field 1 is framed correctly as two bytes, but inside it 0x0d announces a four-byte fixed32
  // with one byte left. Only a scan that descends into nested messages notices. The explicit
  // length 4 keeps the trailing NUL.
  std::string nested = broken_progress.SerializeAsString() + std::string("\x0a\x02\x0d\x00", 4);
  // In the last input each 0xff has its continuation bit set, so the tag varint never ends.
  for (const std::string& bytes : {bad_utf8, truncated, nested, std::string("\xff\xff\xff")}) {
    EXPECT_FALSE(ScanImageReply(Chunked(bytes, 64)).ok()) << ::testing::PrintToString(bytes.substr(0, 12));
    ::broker::Txt2ImgReply parsed;
    EXPECT_FALSE(parsed.ParseFromString(bytes));
  }
}

TEST(WireTest, RequestsParseWithoutTheirLargeFieldWhichIsStillChecked) {
  ::broker::Txt2ImgRequest request;
  request.set_queue("q");
  request.set_priority(-3);
  request.set_bizid("b");
  (*request.mutable_preference())["checkpoint"] = "A";
  (*request.mutable_sdwebuioptions())["vae"] = "V";
  request.set_payload(std::string(100000, '\xff'));  // bytes: need not be UTF-8
  std::string bytes = request.SerializeAsString() + std::string("\x38\x07", 2);  // unknown field 7
  // The 100000-byte payload has a three-byte length, split by the smallest chunk; the largest
  // chunk holds the whole message in one slice.
  for (size_t chunk : {1u, 5u, 4096u, 1000000u}) {
    ::broker::Txt2ImgRequest parsed;
    ASSERT_TRUE(ParseWithoutField(Chunked(bytes, chunk), 6, false, &parsed).ok()) << chunk;
    EXPECT_TRUE(parsed.payload().empty());
    EXPECT_EQ(parsed.queue(), "q");
    EXPECT_EQ(parsed.priority(), -3);
    EXPECT_EQ(parsed.preference().at("checkpoint"), "A");
    EXPECT_EQ(parsed.sdwebuioptions().at("vae"), "V");
    EXPECT_EQ(parsed.bizid(), "b");
  }

  struct Case {
    std::string name;
    std::string bytes;
    int skipped_field;
    bool skipped_is_text;
    bool ok;
  };
  ::broker::ControlnetDetectRequest detect;
  detect.set_module("canny");
  detect.set_image("aW1n");
  // 0xc3 opens a two-byte sequence, but 0x28 is no continuation byte. The table parses these bytes
  // as a ControlnetDetectRequest, with field 3 skipped, so only `skipped_is_text` changes the
  // outcome.
  const std::string bad_image = [] {
    ::broker::InterrogateRequest interrogate;
    interrogate.set_model("clip");
    std::string out = interrogate.SerializeAsString();
    return out + std::string("\x1a\x02\xc3\x28", 4);  // image: invalid UTF-8
  }();
  // Tags are field number times 8 plus wire type: 0x2a is field 5 with a length, 0x5b and 0x5c
  // open and close group 11, and 0x0c closes group 1, which does not match the open group 11.
  const std::vector<Case> cases = {
      {"detect", detect.SerializeAsString(), 6, true, true},
      {"text image must be UTF-8", bad_image, 3, true, false},
      {"bytes field need not be", bad_image, 3, false, true},
      {"truncated skipped field", detect.SerializeAsString().substr(0, 10), 6, true, false},
      {"truncated other field", std::string("\x0a\x05" "ab", 4), 6, true, false},
      {"kept field still parsed strictly", std::string("\x2a\x02\xc3\x28", 4), 6, true, false},
      {"unknown group: full parse", std::string("\x5b\x5c", 2), 6, true, true},
      {"broken group", std::string("\x5b\x0c", 2), 6, true, false},
      {"empty", "", 6, true, true},
  };
  for (const Case& c : cases) {
    ::broker::ControlnetDetectRequest parsed;
    EXPECT_EQ(ParseWithoutField(Chunked(c.bytes, 3), c.skipped_field, c.skipped_is_text, &parsed)
                  .ok(),
              c.ok)
        << c.name;
  }
  ::broker::ControlnetDetectRequest parsed;
  // The table checks only acceptance; this shows that the kept field arrives and the skipped one
  // stays unset.
  ASSERT_TRUE(ParseWithoutField(Chunked(detect.SerializeAsString(), 2), 6, true, &parsed).ok());
  EXPECT_EQ(parsed.module(), "canny");
  EXPECT_TRUE(parsed.image().empty());
}

TEST(WireTest, SingleRepliesAreCheckedInPlace) {
  ::broker::ControlnetDetectReply detect;
  detect.set_sidecar("s");
  detect.add_images(std::string(10000, 'A'));
  EXPECT_TRUE(ScanControlnetDetectReply(Chunked(detect.SerializeAsString(), 7)).ok());
  // The first image is still valid, so refusal proves that later entries of the repeated field are
  // checked too.
  detect.add_images("\xc3\x28");
  EXPECT_FALSE(ScanControlnetDetectReply(Chunked(detect.SerializeAsString(), 7)).ok());
  ::broker::InterrogateReply interrogate;
  interrogate.set_caption("a bag");
  EXPECT_TRUE(ScanInterrogateReply(Chunked(interrogate.SerializeAsString(), 3)).ok());
  // The literal is split because "a" and "b" are hex digits and would otherwise join the \x05
  // escape. Field 2 claims five bytes but has two.
  const std::string truncated("\x12\x05" "ab", 4);
  EXPECT_FALSE(ScanInterrogateReply(Chunked(truncated, 4)).ok());
  EXPECT_TRUE(ScanInterrogateReply(grpc::ByteBuffer()).ok());
}

TEST(WireTest, Utf8CheckMatchesTheStandard) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // The surrogate bytes decode to 0xD000 + (0x20 << 6) = U+D800, and F4 90 80 80 to 0x100000 +
  // 0x10000 = U+110000, one past the limit.
  for (const Case& c : std::vector<Case>{
           {"plain ascii text", true},
           {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", true},
           {"\xc0\x80", false},          // overlong
           {"\xed\xa0\x80", false},      // surrogate
           {"\xf4\x90\x80\x80", false},  // above U+10FFFF
           {"\xe4\xb8", false},          // cut short
           {"\x80", false},              // stray continuation
       }) {
    // One-byte chunks split every multi-byte character, so decoding state must carry over between
    // slices, and a sequence still open after the last slice must be refused.
    for (size_t chunk : {1u, 2u, 100u}) {
      std::vector<grpc::Slice> slices;
      (void)Chunked(c.bytes, chunk).Dump(&slices);
      EXPECT_EQ(IsValidUtf8(slices), c.valid) << c.bytes << " in chunks of " << chunk;
    }
  }
}

}  // namespace
}  // namespace imagegen::broker

// Checks the generated broker protocol against the wire contract every program relies on:
// message order, field numbers and types, enum values and the gRPC method names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imagegen/proto/broker/broker.grpc.pb.h"
#include "imagegen/proto/broker/broker.pb.h"

namespace {

using google::protobuf::FieldDescriptor;

// A message's descriptor leads to the file that declares it, so SidecarMessage serves here only as
// a way in. The pointer belongs to the generated descriptor pool, lives as long as the program and
// is not to be freed.
const google::protobuf::FileDescriptor* File() {
  return broker::SidecarMessage::descriptor()->file();
}

// Only top-level messages are counted and indexed here. The entry types generated for map fields
// are nested inside their message, so they do not appear in this list.
TEST(BrokerProto, FileDeclaresMessagesInWireOrder) {
  const std::vector<std::string> expected = {
      "Img2ImgRequest",         "Txt2ImgRequest",           "ControlnetDetectRequest",
      "Img2ImgReply",           "Txt2ImgReply",             "ControlnetDetectReply",
      "InterrogateRequest",     "InterrogateReply",         "LoadRequest",
      "LoadReply",              "SidecarMessage",           "BrokerMessage",
      "BrokerHeartBeatRequest", "SidecarJoinRequestPaylod", "BrokerJoinResponsePaylod",
      "Img2ImgResponsePaylod",  "Txt2ImgResponsePaylod",    "ProgressResponsePaylod"};
  const auto* file = File();
  EXPECT_EQ(file->package(), "broker");
  EXPECT_EQ(file->dependency_count(), 0);
  // Fatal on a mismatch, because the loop runs to the file's own count and would read past the end
  // of `expected` if the file declared more messages.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(expected.size()));
  for (int i = 0; i < file->message_type_count(); ++i) {
    EXPECT_EQ(file->message_type(i)->name(), expected[i]) << "message index " << i;
  }
}

// One row per field. The rows of one message must stand in declaration order, since the test
// derives a field's index from how many rows of that message came before; rows of different
// messages may be mixed freely.
struct FieldCase {
  std::string message;
  std::string field;  // in declaration order within the message
  int number;
  FieldDescriptor::Type type;
  bool repeated;
  std::string json_name;
  std::string map_value_type;  // "" unless a map; then "string" or "int64"
};

// Lists every message that has fields. Those without any get no row and are checked by name at the
// end of the test that reads this table.
std::vector<FieldCase> FieldTable() {
  using T = FieldDescriptor;
  std::vector<FieldCase> cases;
  for (const std::string image_request : {"Img2ImgRequest", "Txt2ImgRequest"}) {
    cases.push_back({image_request, "queue", 1, T::TYPE_STRING, false, "queue", ""});
    cases.push_back({image_request, "priority", 2, T::TYPE_INT32, false, "priority", ""});
    cases.push_back({image_request, "bizId", 3, T::TYPE_STRING, false, "bizId", ""});
    // Descriptors present a map as a repeated message field, hence TYPE_MESSAGE and true; the last
    // column is what tells it from an ordinary repeated message.
    cases.push_back({image_request, "preference", 4, T::TYPE_MESSAGE, true, "preference", "string"});
    cases.push_back({image_request, "sdWebuiOptions", 5, T::TYPE_MESSAGE, true, "sdWebuiOptions", "string"});
    cases.push_back({image_request, "payload", 6, T::TYPE_BYTES, false, "payload", ""});
  }
  const std::string detect = "ControlnetDetectRequest";
  cases.push_back({detect, "queue", 1, T::TYPE_STRING, false, "queue", ""});
  cases.push_back({detect, "priority", 2, T::TYPE_INT32, false, "priority", ""});
  cases.push_back({detect, "bizId", 3, T::TYPE_STRING, false, "bizId", ""});
  cases.push_back({detect, "preference", 4, T::TYPE_MESSAGE, true, "preference", "string"});
  cases.push_back({detect, "module", 5, T::TYPE_STRING, false, "module", ""});
  cases.push_back({detect, "image", 6, T::TYPE_STRING, false, "image", ""});
  // The default JSON name drops each underscore and raises the letter after it, so processor_res
  // becomes processorRes, while bizId has no underscore and stays as it is.
  cases.push_back({detect, "processor_res", 7, T::TYPE_INT32, false, "processorRes", ""});
  cases.push_back({detect, "threshold_a", 8, T::TYPE_INT32, false, "thresholdA", ""});
  cases.push_back({detect, "threshold_b", 9, T::TYPE_INT32, false, "thresholdB", ""});
  for (const std::string reply : {"Img2ImgReply", "Txt2ImgReply"}) {
    // Declaration order and field number part ways here: sidecar is declared first but carries
    // number 3. Sorting these rows by number would make the index lookup compare the wrong fields.
    cases.push_back({reply, "sidecar", 3, T::TYPE_STRING, false, "sidecar", ""});
    // A single nested message, not a map: the empty last column makes the test expect is_map() to
    // be false although the type is TYPE_MESSAGE.
    cases.push_back({reply, "progress", 1, T::TYPE_MESSAGE, false, "progress", ""});
    cases.push_back({reply, "result", 2, T::TYPE_MESSAGE, false, "result", ""});
    cases.push_back({reply, "isFinished", 4, T::TYPE_BOOL, false, "isFinished", ""});
  }
  cases.push_back({"ControlnetDetectReply", "sidecar", 1, T::TYPE_STRING, false, "sidecar", ""});
  cases.push_back({"ControlnetDetectReply", "info", 2, T::TYPE_STRING, false, "info", ""});
  cases.push_back({"ControlnetDetectReply", "images", 3, T::TYPE_STRING, true, "images", ""});
  cases.push_back({"InterrogateRequest", "bizId", 1, T::TYPE_STRING, false, "bizId", ""});
  cases.push_back({"InterrogateRequest", "model", 2, T::TYPE_STRING, false, "model", ""});
  cases.push_back({"InterrogateRequest", "image", 3, T::TYPE_STRING, false, "image", ""});
  cases.push_back({"InterrogateReply", "sidecar", 1, T::TYPE_STRING, false, "sidecar", ""});
  cases.push_back({"InterrogateReply", "caption", 2, T::TYPE_STRING, false, "caption", ""});
  // These names hold no underscore, so one string serves as both field name and JSON name.
  for (const auto& [name, number] : std::vector<std::pair<std::string, int>>{
           {"queueIdleSidecarNum", 1}, {"queueIdleSidecarPercent", 2}, {"queuePendingReqNum", 3}}) {
    cases.push_back({"LoadReply", name, number, T::TYPE_MESSAGE, true, name, "int64"});
  }
  cases.push_back({"SidecarMessage", "command", 1, T::TYPE_ENUM, false, "command", ""});
  cases.push_back({"SidecarMessage", "payload", 2, T::TYPE_BYTES, false, "payload", ""});
  cases.push_back({"BrokerMessage", "command", 1, T::TYPE_ENUM, false, "command", ""});
  cases.push_back({"BrokerMessage", "payload", 2, T::TYPE_BYTES, false, "payload", ""});
  cases.push_back({"BrokerMessage", "queue", 3, T::TYPE_STRING, false, "queue", ""});
  cases.push_back({"SidecarJoinRequestPaylod", "name", 1, T::TYPE_STRING, false, "name", ""});
  cases.push_back({"SidecarJoinRequestPaylod", "labels", 2, T::TYPE_MESSAGE, true, "labels", "string"});
  for (const std::string result : {"Img2ImgResponsePaylod", "Txt2ImgResponsePaylod"}) {
    cases.push_back({result, "images", 1, T::TYPE_STRING, true, "images", ""});
    cases.push_back({result, "info", 2, T::TYPE_STRING, false, "info", ""});
    cases.push_back({result, "rt", 3, T::TYPE_INT32, false, "rt", ""});
    cases.push_back({result, "err", 4, T::TYPE_BOOL, false, "err", ""});
    cases.push_back({result, "errMsg", 5, T::TYPE_STRING, false, "errMsg", ""});
  }
  const std::string progress = "ProgressResponsePaylod";
  cases.push_back({progress, "progress", 1, T::TYPE_FLOAT, false, "progress", ""});
  cases.push_back({progress, "eta_relative", 2, T::TYPE_FLOAT, false, "etaRelative", ""});
  cases.push_back({progress, "state", 3, T::TYPE_FLOAT, false, "state", ""});
  cases.push_back({progress, "current_image", 4, T::TYPE_FLOAT, false, "currentImage", ""});
  cases.push_back({progress, "textinfo", 5, T::TYPE_FLOAT, false, "textinfo", ""});
  return cases;
}

// Walks the table once, matching each row with the field at the same position in its message, then
// compares totals so that a field without a row is noticed too.
TEST(BrokerProto, FieldsHaveTheirNumbersTypesAndOrder) {
  std::map<std::string, int> next_index;
  std::map<std::string, int> expected_count;
  for (const auto& c : FieldTable()) {
    // Puts "message.field" into every failure reported from this round of the loop, which the bare
    // comparisons below would not show.
    SCOPED_TRACE(c.message + "." + c.field);
    const auto* message = File()->FindMessageTypeByName(c.message);
    ASSERT_NE(message, nullptr);
    // A message seen for the first time starts at 0. The fourth Img2ImgReply row, isFinished, thus
    // gets index 3 although its field number is 4.
    const int index = next_index[c.message]++;
    ++expected_count[c.message];
    // field(index) demands an index in range, so a message with fewer fields than rows has to end
    // the test here.
    ASSERT_LT(index, message->field_count());
    const auto* field = message->field(index);
    EXPECT_EQ(field->name(), c.field);
    EXPECT_EQ(field->number(), c.number);
    EXPECT_EQ(field->type(), c.type);
    EXPECT_EQ(field->is_repeated(), c.repeated);
    EXPECT_EQ(field->json_name(), c.json_name);
    // Looks at declared oneofs only; the synthetic one that proto3 creates for an `optional` field
    // is left to the next check.
    EXPECT_EQ(field->real_containing_oneof(), nullptr);
    // Plain proto3 scalars do not record whether they were set, and neither do repeated fields or
    // maps. Marking a scalar `optional` would give it presence, change what is sent for a default
    // value, and fail here.
    EXPECT_FALSE(field->has_presence() && field->type() != FieldDescriptor::TYPE_MESSAGE);
    EXPECT_EQ(field->is_map(), !c.map_value_type.empty());
    if (field->is_map()) {
      const auto* entry = field->message_type();
      std::string entry_name = c.field;
      // The entry type is named after the field in CamelCase: sdWebuiOptions gives
      // SdWebuiOptionsEntry. Raising the first letter is enough because no map field in the table
      // contains an underscore.
      entry_name[0] = static_cast<char>(std::toupper(entry_name[0]));
      EXPECT_EQ(entry->name(), entry_name + "Entry");
      // On the wire a map is a repeated entry message with the key as field 1 and the value as
      // field 2, so these numbers are part of the format.
      EXPECT_EQ(entry->map_key()->number(), 1);
      EXPECT_EQ(entry->map_key()->type(), FieldDescriptor::TYPE_STRING);
      EXPECT_EQ(entry->map_value()->number(), 2);
      // type_name() answers with text such as "int64", which is why the table keeps the value type
      // as a string.
      EXPECT_EQ(entry->map_value()->type_name(), c.map_value_type);
    }
  }
  // The loop above sees only fields that have a row. A seventh field added at the end of
  // Txt2ImgRequest would pass it, and is caught here as 7 against 6.
  for (const auto& [name, count] : expected_count) {
    EXPECT_EQ(File()->FindMessageTypeByName(name)->field_count(), count) << name;
  }
  // Having no rows, these never enter expected_count, so a field added to one of them would
  // otherwise go unnoticed.
  for (const std::string empty : {"LoadRequest", "BrokerHeartBeatRequest", "BrokerJoinResponsePaylod"}) {
    EXPECT_EQ(File()->FindMessageTypeByName(empty)->field_count(), 0) << empty;
  }
  // TYPE_MESSAGE in the table does not say which message is meant, so the target type is pinned by
  // name for one reply's result and the other's progress.
  EXPECT_EQ(broker::Txt2ImgReply::descriptor()->FindFieldByName("result")->message_type()->name(),
            "Txt2ImgResponsePaylod");
  EXPECT_EQ(broker::Img2ImgReply::descriptor()->FindFieldByName("progress")->message_type()->name(),
            "ProgressResponsePaylod");
}

// The two enums number the same job differently: text-to-image is 2 in a SidecarMessage but 3 in a
// BrokerMessage. A number is therefore meaningful only together with the message that carries it.
TEST(BrokerProto, CommandEnumsKeepTheirNumbers) {
  const std::vector<std::pair<std::string, int>> sidecar = {
      {"JOIN_REQUEST", 0}, {"IMG2IMG_RESPONSE", 1}, {"TXT2IMG_RESPONSE", 2},
      {"CONTROLNET_DETECT_RESPONSE", 3}, {"INTERROGATE_RESPONSE", 4}};
  const std::vector<std::pair<std::string, int>> broker_side = {
      {"JOIN_RESPONSE", 0}, {"IMG2IMG_REQUEST", 1}, {"HEARTBEAT_REQUEST", 2},
      {"TXT2IMG_REQUEST", 3}, {"CONTROLNET_DETECT_REQUEST", 4}, {"INTERROGATE_REQUEST", 5}};
  // The fatal assertion returns from this lambda only, so a wrong count in the first enum still
  // lets the second be checked.
  auto check = [](const google::protobuf::EnumDescriptor* e, const auto& values, const char* parent) {
    EXPECT_EQ(e->name(), "Command");
    EXPECT_EQ(e->containing_type()->name(), parent);
    ASSERT_EQ(e->value_count(), static_cast<int>(values.size()));
    for (int i = 0; i < e->value_count(); ++i) {
      EXPECT_EQ(e->value(i)->name(), values[i].first);
      EXPECT_EQ(e->value(i)->number(), values[i].second);
    }
  };
  check(broker::SidecarMessage::Command_descriptor(), sidecar, "SidecarMessage");
  check(broker::BrokerMessage::Command_descriptor(), broker_side, "BrokerMessage");
}

TEST(BrokerProto, ServicesAndFullMethodNames) {
  const auto* file = File();
  ASSERT_EQ(file->service_count(), 2);
  EXPECT_EQ(file->service(0)->full_name(), "broker.Broker");
  EXPECT_EQ(file->service(1)->full_name(), "broker.SdApi");

  struct MethodCase {
    int service, index;
    std::string name, input, output;
    bool client_streaming, server_streaming;
  };
  // The first two numbers are positions in the file and in the service, so the rows depend on
  // declaration order. Attach streams both ways, the two image calls stream only their replies,
  // and the others are unary.
  const std::vector<MethodCase> methods = {
      {0, 0, "Attach", "SidecarMessage", "BrokerMessage", true, true},
      {1, 0, "Img2Img", "Img2ImgRequest", "Img2ImgReply", false, true},
      {1, 1, "Txt2Img", "Txt2ImgRequest", "Txt2ImgReply", false, true},
      {1, 2, "ControlnetDetect", "ControlnetDetectRequest", "ControlnetDetectReply", false, false},
      {1, 3, "Interrogate", "InterrogateRequest", "InterrogateReply", false, false},
      {1, 4, "Load", "LoadRequest", "LoadReply", false, false},
  };
  // The loop visits only the listed methods; the counts are what reveals an added one.
  EXPECT_EQ(file->service(0)->method_count(), 1);
  EXPECT_EQ(file->service(1)->method_count(), 5);
  for (const auto& m : methods) {
    const auto* method = file->service(m.service)->method(m.index);
    EXPECT_EQ(method->name(), m.name);
    EXPECT_EQ(method->input_type()->name(), m.input);
    EXPECT_EQ(method->output_type()->name(), m.output);
    EXPECT_EQ(method->client_streaming(), m.client_streaming) << m.name;
    EXPECT_EQ(method->server_streaming(), m.server_streaming) << m.name;
  }
  // The names the token checks and interceptors see on the wire.
  const std::vector<std::pair<std::string, std::string>> wire = {
      {"Broker", "/broker.Broker/Attach"},          {"SdApi", "/broker.SdApi/Img2Img"},
      {"SdApi", "/broker.SdApi/Txt2Img"},           {"SdApi", "/broker.SdApi/ControlnetDetect"},
      {"SdApi", "/broker.SdApi/Interrogate"},       {"SdApi", "/broker.SdApi/Load"}};
  for (const auto& [service, path] : wire) {
    const auto* s = file->FindServiceByName(service);
    // Takes what follows the last slash, so "/broker.SdApi/Load" looks up "Load".
    const auto* method = s->FindMethodByName(path.substr(path.rfind('/') + 1));
    ASSERT_NE(method, nullptr) << path;
    // gRPC builds the path from the package, service and method names, so renaming any of them
    // breaks existing callers even when the messages stay the same.
    EXPECT_EQ("/" + s->full_name() + "/" + method->name(), path);
  }
}

// Proto3 leaves out scalars that hold their default, so setting "" or 0 explicitly yields the same
// bytes as not setting the field.
TEST(BrokerProto, EmptyMessagesEncodeToZeroBytesAndDecode) {
  EXPECT_TRUE(broker::BrokerJoinResponsePaylod().SerializeAsString().empty());
  EXPECT_TRUE(broker::BrokerHeartBeatRequest().SerializeAsString().empty());
  broker::Txt2ImgRequest request;
  request.set_queue("");
  request.set_priority(0);
  request.mutable_preference()->clear();  // an empty map is absent on the wire
  EXPECT_TRUE(request.SerializeAsString().empty());

  broker::BrokerJoinResponsePaylod join;
  EXPECT_TRUE(join.ParseFromString(""));
  broker::Txt2ImgReply reply;
  // Zero bytes form a valid message with everything at its default. Nested messages do have
  // presence, so the reader can still tell that no progress or result was sent.
  ASSERT_TRUE(reply.ParseFromString(""));
  EXPECT_FALSE(reply.has_progress());
  EXPECT_FALSE(reply.has_result());
}

TEST(BrokerProto, ProgressOfZeroIsPresentAndUnknownCommandsKeepTheirNumber) {
  broker::Txt2ImgReply reply;
  // Calling the mutable accessor is enough to make the nested message present. It is encoded as
  // the two bytes 0A 00: field 1, length zero.
  reply.mutable_progress();
  broker::Txt2ImgReply decoded;
  ASSERT_TRUE(decoded.ParseFromString(reply.SerializeAsString()));
  EXPECT_TRUE(decoded.has_progress());
  // The zero itself is not sent and comes back as the default, so has_progress() is the only way
  // to tell progress 0 from no progress.
  EXPECT_EQ(decoded.progress().progress(), 0.0f);

  broker::SidecarMessage message;
  // 9 lies outside the declared 0 to 4. Proto3 enums are open, so a peer that does not know a
  // command still receives its number and does not fail to parse.
  message.set_command(static_cast<broker::SidecarMessage::Command>(9));
  broker::SidecarMessage round;
  ASSERT_TRUE(round.ParseFromString(message.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(round.command()), 9);
  EXPECT_EQ(broker::SidecarMessage::Command_Name(broker::SidecarMessage::TXT2IMG_RESPONSE),
            "TXT2IMG_RESPONSE");
}

}  // namespace

// Random requests against the running local system, as a careless or hostile client would send
// them: `web` gets random methods on the paths of its own route table (and near misses), random
// and mutated JSON bodies, odd headers, deeply nested and oversized bodies; `broker` gets random
// and mangled SdApi calls as a client and random joins and replies as a fake sidecar. Afterwards
// every program must still run and answer: `web` its health route, `broker` a Load and a real
// generation through the real sidecar.
//
// A third case gives `web` hostile pictures and addresses: pictures whose headers claim gigabytes
// of pixels as a product photo and its mask, and a ControlNet picture off the file store; the
// runs end refused with their power back, and the same checks follow.
//
// A second case sends `web` what a hostile client or web page would: bodies just below the size
// limit made of millions of empty pairs or parts (its peak memory is bounded), more idle
// connections than it may hold, with the descriptor limit of many machines (it must neither spin
// nor stop answering), and requests for a foreign host name (refused). The same checks follow.
//
// A fourth sends `web` JSON bodies of millions of tiny values, refused before they are parsed
// (its peak memory stays bounded), then a thousand connections that each sent one byte of a
// request and stopped, beside which a health request is answered while they are still open;
// the balance is unchanged and the same checks follow.
//
// The run is bounded by a fixed number of requests, each with its own time limit, and is
// reproducible: every random choice comes from one generator with a fixed seed.
#include <sys/resource.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/sync_stream.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "appserver/http/handlers/routes.h"
#include "appserver/http/router.h"
#include "appserver/pkg/tools/image_download.h"
#include "base/base64.h"
#include "imagegen/proto/broker/broker.grpc.pb.h"
#include "nlohmann/json.hpp"
#include "standins/system/local_system.h"
#include "standins/testing/child_process.h"
#include "standins/testing/raw_connection.h"

namespace {

using nlohmann::json;
using standins::system::LocalSystem;
using standins::system::LocalSystemOptions;

using kavrel::testing::SourceDir;

std::string BinDir() { return kavrel::testing::BuiltProgramsDir(); }

std::string Tail(const std::string& path, size_t max) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  return text.size() > max ? text.substr(text.size() - max) : text;
}

// The request paths and methods of `web`'s own route table.
struct RouteEntry {
  std::string method;
  std::string path;
};
std::vector<RouteEntry> WebRoutes() {
  kavrel::http::Router router;
  kavrel::http::SetupRouter(router);
  std::vector<RouteEntry> out;
  for (const auto& [path, methods] : router.routes()) {
    for (const auto& [method, route] : methods) out.push_back({method, path});
  }
  return out;
}

class Random {
 public:
  explicit Random(uint32_t seed) : gen_(seed) {}
  size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(gen_); }
  bool OneIn(size_t n) { return Below(n) == 0; }
  template <typename T>
  const T& Pick(const std::vector<T>& v) {
    return v[Below(v.size())];
  }
  std::string Bytes(size_t max) {
    std::string s(Below(max + 1), '\0');
    for (char& c : s) c = static_cast<char>(Below(256));
    return s;
  }
  int64_t Number() {
    static const std::vector<int64_t> kEdges = {
        0, -1, 1, 2147483647, 2147483648LL, -9223372036854775807LL - 1, 9223372036854775807LL};
    return OneIn(2) ? Pick(kEdges) : static_cast<int64_t>(Below(1000)) - 100;
  }

 private:
  std::mt19937 gen_;
};

// A plausible request body for the paths of the route table, before mutation.
json BodyFor(const std::string& path) {
  if (path.find("task/save") != std::string::npos) {
    return {{"agentName", "text2image"},
            {"paramType", "playground"},
            {"batchCount", "4"},
            {"posPrompt", "a red dress"},
            {"sdCheckpoint", "x.safetensors"},
            {"sdWidthAndHeight", {{"width", 512}, {"height", 512}}},
            {"sdCfgScale", 7},
            {"sdLora", json::array({{{"id", "l1"}, {"weight", 0.5}}})},
            {"sdControllerParams", json::array({{{"module", "canny"}, {"weight", 1}}})}};
  }
  return {{"taskId", "64674672e2557c553803d519"},
          {"agentName", "model"},
          {"page", 1},
          {"name", "renamed"},
          {"image", "/nativefile/upload/a.png"},
          {"id", "x"}};
}

// A random JSON value of the shapes request bodies contain.
json RandomValue(Random& r, int depth) {
  switch (r.Below(depth > 3 ? 5 : 7)) {
    case 0:
      return nullptr;
    case 1:
      return r.OneIn(2);
    case 2:
      return r.Number();
    case 3:
      return static_cast<double>(r.Number()) / 7.0;
    case 4:
      return r.OneIn(3) ? std::string("http://127.0.0.1:30000/nativefile/a.png")
                        : std::string(r.Below(40), 'x');
    case 5: {
      json a = json::array();
      for (size_t i = r.Below(4); i > 0; --i) a.push_back(RandomValue(r, depth + 1));
      return a;
    }
    default: {
      json o = json::object();
      for (size_t i = r.Below(4); i > 0; --i) {
        o[std::string(1, static_cast<char>('a' + r.Below(26)))] = RandomValue(r, depth + 1);
      }
      return o;
    }
  }
}

// Nested `depth` arrays deep inside an otherwise ordinary save body.
std::string DeeplyNested(size_t depth) {
  std::string body =
      R"({"agentName":"text2image","paramType":"playground","sdControllerParams":[{"a":)";
  body.append(depth, '[');
  body.append(depth, ']');
  body += "}]}";
  return body;
}

std::string MutatedBody(Random& r, const std::string& path) {
  json body = BodyFor(path);
  switch (r.Below(10)) {
    case 0:  // every value replaced by one of another type
      for (auto& [key, value] : body.items()) value = RandomValue(r, 0);
      return body.dump();
    case 1:  // keys dropped
      for (auto it = body.begin(); it != body.end();) it = r.OneIn(2) ? body.erase(it) : ++it;
      return body.dump();
    case 2:  // keys the records do not know, and a NUL in a key
      body[std::string("x\0y", 3)] = RandomValue(r, 0);
      body["sdControllerParams"] = json::array({{{std::string("k\0", 2), {{"v", 1}}}}});
      return body.dump();
    case 3:  // not an object
      return RandomValue(r, 0).dump();
    case 4: {  // broken JSON
      std::string text = body.dump();
      return text.substr(0, r.Below(text.size() + 1)) + r.Bytes(8);
    }
    case 5:
      return r.Bytes(200);
    case 6:
      return DeeplyNested(r.OneIn(2) ? 100000 : 2000);
    case 7:
      return "";
    default:
      return body.dump();
  }
}

class RandomRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LocalSystemOptions options;
    options.bin_dir = BinDir();
    options.source_dir = SourceDir();
    options.mongo_port = 0;  // a stand-in of its own, away from any MongoDB on 27017
    options.sidecars = 1;
    options.webui_generation_time = std::chrono::milliseconds(100);
    auto system = LocalSystem::Start(options);
    // Taken ports fail the test: a skipped end-to-end test would pass unnoticed.
    ASSERT_TRUE(system.ok()) << system.status();
    system_ = *std::move(system);
    channel_ = grpc::CreateChannel(system_->BrokerAddress(), grpc::InsecureChannelCredentials());
  }

  void TearDown() override {
    if (HasFailure() && system_ != nullptr) {
      for (const std::string& name : system_->ProcessNames()) {
        std::cerr << "--- end of " << name << " log:\n"
                  << Tail(system_->LogPath(name), 3000) << "\n";
      }
    }
  }

  // Every program still runs.
  void ExpectAllRunning(const std::string& when) {
    for (const std::string& name : system_->ProcessNames()) {
      EXPECT_TRUE(system_->Running(name)) << name << " is gone " << when;
    }
  }

  // `web` answers its health route, `broker` a Load, and a proper generation goes through the
  // real sidecar; every program still runs.
  void ExpectEveryProgramAnswers(const std::string& when) {
    httplib::Client health(system_->WebBaseUrl());
    health.set_read_timeout(std::chrono::seconds(10));
    auto res = health.Get("/healthStatus");
    ASSERT_TRUE(res) << "web does not answer " << when;
    EXPECT_EQ(res->status, 200);

    auto stub = ::broker::SdApi::NewStub(channel_);
    {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
      ctx.AddMetadata("authorization", "Bearer " + system_->BrokerToken());
      ::broker::LoadReply load;
      EXPECT_TRUE(stub->Load(&ctx, ::broker::LoadRequest(), &load).ok());
    }
    {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
      ctx.AddMetadata("authorization", "Bearer " + system_->BrokerToken());
      ::broker::Txt2ImgRequest request;
      request.set_queue("default");
      request.set_bizid("after-random-requests");
      request.set_payload(R"({"prompt":"a bottle","width":32,"height":16,"steps":1,"batch_size":1})");
      auto reader = stub->Txt2Img(&ctx, request);
      ::broker::Txt2ImgReply reply;
      bool result = false;
      while (reader->Read(&reply)) {
        if (reply.has_result()) {
          result = !reply.result().err() && reply.result().images_size() > 0;
        }
      }
      grpc::Status status = reader->Finish();
      EXPECT_TRUE(status.ok()) << status.error_message();
      EXPECT_TRUE(result) << "no image from a proper generation " << when;
    }
    ExpectAllRunning(when);
  }

  std::unique_ptr<LocalSystem> system_;
  std::shared_ptr<grpc::Channel> channel_;
};

// One random exchange with `web`; answers whether an HTTP answer came back.
bool RandomWebRequest(httplib::Client& web, Random& r, const std::vector<RouteEntry>& routes) {
  static const std::vector<std::string> kMethods = {"GET",   "POST",    "PUT",  "DELETE",
                                                    "PATCH", "OPTIONS", "HEAD", "BREW"};
  static const std::vector<std::string> kTypes = {"application/json",
                                                  "application/json; charset=utf-8",
                                                  "text/plain",
                                                  "multipart/form-data; boundary=zz",
                                                  "multipart/form-data",
                                                  "application/x-www-form-urlencoded",
                                                  ""};
  const RouteEntry& route = r.Pick(routes);
  httplib::Request req;
  req.method = r.OneIn(4) ? r.Pick(kMethods) : route.method;
  req.path = route.path;
  switch (r.Below(8)) {
    case 0:
      req.path += "/";
      break;  // a redirect
    case 1:
      req.path += "x";
      break;  // no such route
    case 2:
      req.path += "?taskId=" + std::to_string(r.Number()) + "&page=-1&lang=zz";
      break;
    case 3:
      req.path += "?taskId=%zz%00&id=";
      break;
    default:
      break;
  }
  const std::string type = r.Pick(kTypes);
  if (!type.empty()) req.set_header("Content-Type", type);
  if (r.OneIn(3))
    req.set_header("Accept-Language", r.OneIn(2) ? "ko;q=x,zh-CN;q=0.5,*" : r.Bytes(30));
  if (r.OneIn(4)) req.set_header("Kavrel-Language", r.OneIn(2) ? "zh-CN" : "xx");
  if (r.OneIn(8)) req.set_header("Cookie", std::string(2000, 'c'));
  if (type.rfind("multipart", 0) == 0 && r.OneIn(2)) {
    req.body =
        "--zz\r\nContent-Disposition: form-data; name=\"image\"; filename=\"../../a.png\"\r\n"
        "Content-Type: image/png\r\n\r\n" +
        r.Bytes(64) + (r.OneIn(2) ? "\r\n--zz--\r\n" : "");
  } else {
    req.body = MutatedBody(r, route.path);
  }
  httplib::Response res;
  httplib::Error error = httplib::Error::Success;
  return web.send(req, res, error);
}

// The broker's SdApi, called with raw bytes: valid requests, mangled ones and garbage.
// The run's token goes with most calls (so that they reach past the token check), a wrong one or
// none with the rest.
void RandomToken(grpc::ClientContext& ctx, Random& r, const std::string& token) {
  switch (r.Below(6)) {
    case 0:
      return;
    case 1:
      ctx.AddMetadata("authorization",
                      "Bearer " + r.Pick(std::vector<std::string>{"", "x", "Bearer"}));
      return;
    default:
      ctx.AddMetadata("authorization", "Bearer " + token);
  }
}

void RandomBrokerCall(grpc::Channel* channel, Random& r, const std::string& token) {
  static const std::vector<std::string> kMethods = {
      "/broker.SdApi/Txt2Img", "/broker.SdApi/Img2Img", "/broker.SdApi/ControlnetDetect",
      "/broker.SdApi/Interrogate", "/broker.SdApi/Load"};
  const std::string& name = r.Pick(kMethods);
  ::broker::Txt2ImgRequest valid;
  valid.set_queue(r.OneIn(2) ? "default" : r.Pick(std::vector<std::string>{"free", "", "nope"}));
  valid.set_priority(static_cast<int32_t>(r.Number()));
  valid.set_bizid("random-" + std::to_string(r.Below(1000)));
  (*valid.mutable_sdwebuioptions())["checkpoint"] = r.OneIn(2) ? "" : "missing.safetensors";
  valid.set_payload(r.OneIn(2) ? R"({"prompt":"x","width":16,"height":16})" : r.Bytes(64));
  std::string bytes = valid.SerializeAsString();
  switch (r.Below(4)) {
    case 0:
      bytes = r.Bytes(64);
      break;
    case 1:
      if (!bytes.empty()) bytes[r.Below(bytes.size())] ^= static_cast<char>(1 + r.Below(255));
      break;
    case 2:
      bytes.resize(r.Below(bytes.size() + 1));
      break;
    default:
      break;
  }
  grpc::Slice slice(bytes);
  grpc::ByteBuffer request(&slice, 1);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(300));
  RandomToken(ctx, r, token);
  const bool streaming = name.find("2Img") != std::string::npos;
  grpc::internal::RpcMethod method(name.c_str(), streaming
                                                     ? grpc::internal::RpcMethod::SERVER_STREAMING
                                                     : grpc::internal::RpcMethod::NORMAL_RPC);
  if (streaming) {
    std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader(
        grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(channel, method, &ctx,
                                                                      request));
    grpc::ByteBuffer reply;
    while (reader->Read(&reply)) {
    }
    (void)reader->Finish();
  } else {
    grpc::ByteBuffer reply;
    (void)grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
        channel, method, &ctx, request, &reply);
  }
}

// A fake sidecar on the Attach stream: a random or proper join, then random replies to whatever
// it is handed (or to nothing), then a clean or a broken end.
void RandomSidecar(grpc::Channel* channel, Random& r, const std::string& token) {
  grpc::internal::RpcMethod method("/broker.Broker/Attach",
                                   grpc::internal::RpcMethod::BIDI_STREAMING);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
  RandomToken(ctx, r, token);
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> stream(
      grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
          channel, method, &ctx));
  auto send = [&](const std::string& bytes) {
    grpc::Slice slice(bytes);
    return stream->Write(grpc::ByteBuffer(&slice, 1));
  };
  ::broker::SidecarJoinRequestPaylod join;
  join.set_name("random-sidecar");
  (*join.mutable_labels())["supportModels"] = r.OneIn(2) ? "sd15" : "unknown";
  ::broker::SidecarMessage message;
  message.set_command(r.OneIn(4) ? ::broker::SidecarMessage::TXT2IMG_RESPONSE
                                 : ::broker::SidecarMessage::JOIN_REQUEST);
  message.set_payload(r.OneIn(4) ? r.Bytes(32) : join.SerializeAsString());
  if (send(r.OneIn(6) ? r.Bytes(40) : message.SerializeAsString())) {
    grpc::ByteBuffer incoming;
    (void)stream->Read(&incoming);  // the join response, a heartbeat or the end
    for (size_t i = r.Below(4); i > 0; --i) {
      ::broker::Txt2ImgReply reply;
      reply.set_isfinished(r.OneIn(2));
      reply.mutable_result()->set_errmsg("random");
      ::broker::SidecarMessage answer;
      answer.set_command(static_cast<::broker::SidecarMessage::Command>(r.Below(6)));
      answer.set_payload(r.OneIn(3) ? r.Bytes(48) : reply.SerializeAsString());
      if (!send(answer.SerializeAsString())) break;
    }
  }
  if (r.OneIn(2)) {
    stream->WritesDone();
    grpc::ByteBuffer rest;
    while (stream->Read(&rest)) {
    }
  } else {
    ctx.TryCancel();
  }
  (void)stream->Finish();
}

TEST_F(RandomRequestsTest, EveryProgramSurvivesRandomRequests) {
  const std::vector<RouteEntry> routes = WebRoutes();
  ASSERT_FALSE(routes.empty());
  Random r(20240307);

  // `broker` in the background: as a client and as a fake sidecar.
  std::thread broker_side([&, seed = 7u] {
    Random rb(seed);
    for (int i = 0; i < 300; ++i) {
      if (rb.OneIn(3)) {
        RandomSidecar(channel_.get(), rb, system_->BrokerToken());
      } else {
        RandomBrokerCall(channel_.get(), rb, system_->BrokerToken());
      }
    }
  });

  httplib::Client web(system_->WebBaseUrl());
  web.set_connection_timeout(std::chrono::seconds(5));
  web.set_read_timeout(std::chrono::seconds(15));
  web.set_tcp_nodelay(true);
  // First the bodies that once brought a server down, on every route that reads a body.
  for (const RouteEntry& route : routes) {
    if (route.method != "POST") continue;
    for (const std::string& body :
         {DeeplyNested(200000), std::string(R"({"sdControllerParams":[{"k\u0000":{"v":1}}]})"),
          std::string(R"({"taskId":"\u0000","page":1e400})")}) {
      auto res = web.Post(route.path, body, "application/json");
      EXPECT_TRUE(res) << route.path << " gave no answer";
    }
  }
  ExpectAllRunning("after the known bad bodies");
  int answered = 0;
  int sent = 0;
  for (; sent < 400; ++sent) {
    if (RandomWebRequest(web, r, routes)) ++answered;
  }
  // A body above the limit: refused with 413 once its header is read, and the server goes on.
  // The header and the body's first bytes are all that is sent: web drains a refused body for a
  // few seconds only, and the rest of 32 MB pushed through a busy machine met a closed connection.
  {
    kavrel::testing::RawConnection big(standins::system::kWebPort);
    big.Send("POST /api/v1/agent/task/save HTTP/1.1\r\nHost: 127.0.0.1\r\n"
             "Content-Type: application/json\r\nContent-Length: " +
             std::to_string((size_t{32} << 20) + 1024) + "\r\n\r\n" +
             std::string(size_t{64} << 10, '['));
    EXPECT_THAT(big.ReadToClose(), ::testing::StartsWith("HTTP/1.1 413 "));
  }
  broker_side.join();
  EXPECT_GT(answered, sent / 2) << "web stopped answering during the run";
  ExpectAllRunning("after the random requests");

  ExpectEveryProgramAnswers("after the random requests");
}

// ---------------------------------------------------------------------------------------------
// Hostile bodies, connections and host names against `web`.

// What the kernel counts for a process: CPU time so far and peak resident memory.
struct ProcessUsage {
  double cpu_seconds = 0;
  int64_t peak_rss_kb = 0;
};

// The child of this process that runs the built program `name`; 0 when there is none.
pid_t ChildRunning(const std::string& name) {
  const std::filesystem::path program = std::filesystem::path(BinDir()) / name;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // "pid (comm) state ppid ...": the name may hold blanks, the fields after it do not.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    std::error_code ec;
    if (parent == getpid() &&
        std::filesystem::equivalent(std::filesystem::read_symlink(entry.path() / "exe", ec), program,
                                    ec)) {
      return static_cast<pid_t>(std::stol(pid));
    }
  }
  return 0;
}

ProcessUsage UsageOf(pid_t pid) {
  ProcessUsage usage;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream rest(line.substr(line.rfind(')') + 1));
  std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
  // Fields 14 and 15 of the line (utime, stime), counted from the state, the third.
  if (fields.size() > 12) {
    usage.cpu_seconds = static_cast<double>(std::stoll(fields[11]) + std::stoll(fields[12])) /
                        static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(status, l);) {
    if (l.rfind("VmHWM:", 0) == 0) usage.peak_rss_kb = std::stoll(l.substr(6));
  }
  return usage;
}

// `unit` as many times as fit in `bytes`, made by doubling: appending it millions of times takes
// seconds of this test's own time in the sanitizer build.
std::string Repeated(std::string_view unit, size_t bytes) {
  std::string text(unit);
  while (text.size() * 2 <= bytes) text += text;
  text.append(text, 0, (bytes - text.size()) / unit.size() * unit.size());
  return text;
}

// A url-encoded body of nearly `bytes` made of empty pairs, the language key last.
std::string EmptyPairs(size_t bytes) { return Repeated("&a", bytes - 16) + "&lang=ko"; }

// A multipart body of nearly `bytes` made of empty parts without headers.
std::string EmptyParts(size_t bytes) {
  return "--zz" + Repeated("\r\n\r\n\r\n--zz", bytes - 20) + "--\r\n";
}

// The descriptor limit the programs start with in HostileWebTest, as on many machines.
constexpr rlim_t kProgramDescriptorLimit = 1024;

class HostileWebTest : public RandomRequestsTest {
 protected:
  void SetUp() override {
    // The programs inherit this limit; the test itself needs more for its idle connections.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = std::min(saved.rlim_cur, kProgramDescriptorLimit);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    RandomRequestsTest::SetUp();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    web_pid_ = ChildRunning("web");
    ASSERT_GT(web_pid_, 0) << "web runs";
  }

  pid_t web_pid_ = 0;
};

// Bodies just below the size limit that once made `web` build a list of every pair or part.
void SendHugeBodies(const std::string& base_url) {
  constexpr size_t kNearLimit = (size_t{32} << 20) - 4096;
  httplib::Client web(base_url);
  web.set_read_timeout(std::chrono::seconds(60));
  const std::string pairs = EmptyPairs(kNearLimit);
  for (const char* path : {"/api/v1/agent/task/save", "/no/such/route"}) {
    auto res = web.Post(path, pairs, "application/x-www-form-urlencoded");
    ASSERT_TRUE(res) << path;
    if (std::string_view(path) == "/no/such/route") {
      EXPECT_EQ(res->status, 413);  // no route takes large bodies
    } else {
      EXPECT_EQ(json::parse(res->body).value("code", ""), "2002") << res->body;
    }
  }
  auto parts = web.Post("/api/v1/asset/upload/image", EmptyParts(kNearLimit),
                        "multipart/form-data; boundary=zz");
  ASSERT_TRUE(parts);
  EXPECT_EQ(json::parse(parts->body).value("code", ""), "2002") << parts->body;
}

// Requests for another host name, as a page on a rebinding domain sends them.
void SendForeignHosts(const std::string& base_url) {
  httplib::Client web(base_url);
  web.set_read_timeout(std::chrono::seconds(10));
  const httplib::Headers foreign = {{"Host", "rebind.attacker.example:8080"}};
  for (const char* path : {"/api/user", "/healthStatus"}) {
    auto res = web.Get(path, foreign);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 403) << path;
    EXPECT_EQ(json::parse(res->body).value("code", ""), "2006") << res->body;
  }
  auto listed = web.Post("/api/v1/agent/task/list", foreign, R"({"page":1})", "application/json");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 403);
  EXPECT_EQ(listed->body.find("\"list\""), std::string::npos) << listed->body;
}

TEST_F(HostileWebTest, WebSurvivesHostileBodiesConnectionsAndHosts) {
  const int64_t rss_before = UsageOf(web_pid_).peak_rss_kb;
  SendHugeBodies(system_->WebBaseUrl());
  // Each body is held a few times while it is read and answered; a list of its four million
  // pairs or parts would take gigabytes.
  const int64_t rss_growth_mb = (UsageOf(web_pid_).peak_rss_kb - rss_before) / 1024;
  std::cerr << "peak resident memory of web grew by " << rss_growth_mb << " MB\n";
  EXPECT_LT(rss_growth_mb, 768) << "peak resident memory of web grew by " << rss_growth_mb << " MB";
  ExpectAllRunning("after the huge bodies");

  // More idle connections than `web` may hold or has descriptors for: it keeps answering and
  // does not spin.
  std::vector<std::unique_ptr<kavrel::testing::RawConnection>> idle;
  for (int i = 0; i < 1500; ++i) {
    idle.push_back(std::make_unique<kavrel::testing::RawConnection>(standins::system::kWebPort));
  }
  // Beyond its cap `web` closes the oldest idle ones as new ones wait, which takes a while on a
  // loaded machine: CPU is measured over a window in which it closed none (a spinning loop burns
  // CPU in every window).
  auto closed_by_web = [&] {
    int n = 0;
    for (const auto& c : idle) n += c->ClosedByServer() ? 1 : 0;
    return n;
  };
  int closed = closed_by_web();
  double cpu_used = 0;
  for (int window = 0; window < 30; ++window) {
    const double cpu_before = UsageOf(web_pid_).cpu_seconds;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    cpu_used = UsageOf(web_pid_).cpu_seconds - cpu_before;
    const int now = closed_by_web();
    if (now == closed) break;
    closed = now;
  }
  std::cerr << "web closed " << closed << " of 1500 idle connections\n";
  std::cerr << "web used " << cpu_used << " CPU seconds in 2 s beside idle connections\n";
  EXPECT_LT(cpu_used, 0.5) << "CPU seconds web used in 2 s beside idle connections";
  httplib::Client health(system_->WebBaseUrl());
  health.set_read_timeout(std::chrono::seconds(10));
  auto res = health.Get("/healthStatus");
  ASSERT_TRUE(res) << "web does not answer beside idle connections";
  EXPECT_EQ(res->body, "SUCCESS");
  idle.clear();

  SendForeignHosts(system_->WebBaseUrl());
  ExpectEveryProgramAnswers("after the hostile requests");
}

// ---------------------------------------------------------------------------------------------
// Hostile pictures and addresses: a product task whose photo and mask claim gigabytes of pixels
// (a JPEG and a 16-bit PNG of a few hundred bytes), and a playground task whose ControlNet picture
// is an address off the file store. Each run ends refused with its power given back, `scheduler`
// never holds a bomb's pixels, and every program still answers and generates.

std::string SeedFile(const std::string& name) {
  std::ifstream in(SourceDir() + "/appserver/pkg/tools/fuzz/image_decode/" + name,
                   std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Puts `bytes` into the file store stand-in under the upload folder, as a picture stored before
// uploads were checked lies there; answers the address `web` takes, or "" when it is refused.
std::string StoreDirectly(const std::string& upload_url, const std::string& name,
                          const std::string& bytes) {
  httplib::Client store(upload_url);
  auto res = store.Post("/upload/", httplib::MultipartFormDataItems{
                                        {"file", bytes, name, "application/octet-stream"}});
  return res && res->status == 200 ? "/nativefile/upload/" + name : "";
}

json PostJson(httplib::Client& web, const std::string& path, const json& body) {
  auto res = web.Post(path, body.dump(), "application/json");
  if (!res || res->status != 200) return json();
  return json::parse(res->body, nullptr, false);
}

std::string TaskIdOf(const json& envelope) {
  if (!envelope.is_object() || !envelope.contains("data") || !envelope["data"].is_object()) {
    return "";
  }
  return envelope["data"].value("taskId", "");
}

int64_t Balance(httplib::Client& web) {
  auto res = web.Get("/api/user");
  if (!res || res->status != 200) return -1;
  json envelope = json::parse(res->body, nullptr, false);
  if (!envelope.is_object() || !envelope.contains("data")) return -1;
  return envelope["data"].value("powerBalanceAmount", int64_t{-1});
}

TEST_F(RandomRequestsTest, HostileImagesAreRefusedAndRefunded) {
  const std::string jpeg_bomb = SeedFile("jpeg_bomb.jpg");
  const std::string png_bomb = SeedFile("png16_bomb.png");
  ASSERT_FALSE(jpeg_bomb.empty());
  ASSERT_FALSE(png_bomb.empty());
  httplib::Client web(system_->WebBaseUrl());
  web.set_read_timeout(std::chrono::seconds(30));
  const int64_t start = Balance(web);
  ASSERT_EQ(start, standins::system::kSeedPowerBalance);

  // The bomb as the product photo; its mask is the other bomb. Uploads refuse it, so it goes
  // into the file store directly.
  httplib::MultipartFormDataItems form = {{"image", jpeg_bomb, "bomb.jpg", "image/jpeg"}};
  auto uploaded = web.Post("/api/v1/asset/upload/image", form);
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(json::parse(uploaded->body, nullptr, false).value("code", ""), "2002")
      << uploaded->body;
  const std::string image = StoreDirectly(system_->FileStoreUploadUrl(), "bomb.jpg", jpeg_bomb);
  ASSERT_FALSE(image.empty());
  const std::string product =
      TaskIdOf(PostJson(web, "/api/v1/agent/task/save",
                        {{"agentName", "product"}, {"paramType", "prompt"}, {"image", image}}));
  ASSERT_EQ(product.size(), 24u);
  PostJson(web, "/api/v1/agent/task/saveMask",
           {{"taskId", product},
            {"mask", "data:image/png;base64," + kavrel::Base64Encode(png_bomb)}});
  json saved = PostJson(web, "/api/v1/agent/task/save",
                        {{"taskId", product}, {"agentName", "product"}, {"paramType", "prompt"},
                         {"image", image}, {"posPrompt", "a bottle"}});
  ASSERT_EQ(saved.value("code", ""), "1001") << saved.dump();
  json ran = PostJson(web, "/api/v1/agent/task/execute",
                      {{"taskId", product}, {"agentName", "product"}});
  ASSERT_EQ(ran.value("code", ""), "1001") << ran.dump();

  // A ControlNet picture from another host (web's own metrics page stands for any host).
  const json playground = {{"agentName", "text2image"}, {"paramType", "Text2Image"},
                           {"posPrompt", "a bottle"}};
  const std::string t2i = TaskIdOf(PostJson(web, "/api/v1/agent/task/save", playground));
  ASSERT_EQ(t2i.size(), 24u);
  json update = playground;
  update.update({{"taskId", t2i},
                 {"batchCount", "1"},
                 {"sdCheckpoint", system_->seed().checkpoints.at(0)},
                 {"sdSamplingMethod", "Eulera"},
                 {"sdSamplingSteps", "4"},
                 {"sdWidthAndHeight", {{"width", 512}, {"height", 512}}},
                 {"sdRestoreFaces", 0},
                 {"sdCfgScale", 7},
                 {"sdSeed", -1},
                 {"sdControllerParams",
                  json::array({{{"module", "canny"},
                                {"model", "control_canny"},
                                {"weight", 1},
                                {"imageUrl", "http://127.0.0.1:3000/metrics"}}})}});
  saved = PostJson(web, "/api/v1/agent/task/save", update);
  ASSERT_EQ(saved.value("code", ""), "1001") << saved.dump();
  ran = PostJson(web, "/api/v1/agent/task/execute",
                 {{"taskId", t2i}, {"agentName", "text2image"}});
  ASSERT_EQ(ran.value("code", ""), "1001") << ran.dump();
  EXPECT_LT(Balance(web), start) << "the runs hold their power while they wait";

  // Both runs end refused, every image's power given back.
  int64_t balance = -1;
  for (int i = 0; i < 600 && (balance = Balance(web)) != start; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_EQ(balance, start) << "the refused runs' power is not back";
  const pid_t scheduler = ChildRunning("scheduler");
  ASSERT_NE(scheduler, 0);
  // Either bomb alone is over 1.5 GB of pixels; the scheduler's own size is far below this.
  EXPECT_LT(UsageOf(scheduler).peak_rss_kb, 1024 * 1024) << "scheduler's peak resident size";
  ExpectEveryProgramAnswers("after the hostile images");
}

// ---------------------------------------------------------------------------------------------
// Bodies of millions of tiny JSON values (parsing them once cost seconds and hundreds of
// megabytes).

// A JSON object of about `bytes` whose member "x" holds empty arrays, after `members`.
std::string WideJson(const std::string& members, size_t bytes) {
  std::string body = "{" + members + R"(,"x":[)";
  body.reserve(bytes + 16);
  while (body.size() < bytes) body += "[],";
  return body + "[]]}";
}

// Refused with the parameter error before being parsed: by its size on a route of small bodies,
// by its number of values on a route that takes pictures. Answers web's peak memory growth in MB.
int64_t SendWideJsonBodies(const std::string& base_url, pid_t web_pid) {
  constexpr size_t kWide = size_t{30} << 20;
  httplib::Client web(base_url);
  web.set_read_timeout(std::chrono::seconds(60));
  const int64_t peak_before = UsageOf(web_pid).peak_rss_kb;
  auto listed = web.Post("/api/v1/agent/task/list",
                         WideJson(R"("agentName":"product","page":1)", kWide), "application/json");
  EXPECT_TRUE(listed) << "task/list";
  if (listed) {
    EXPECT_EQ(listed->status, 413);
    EXPECT_EQ(json::parse(listed->body, nullptr, false).value("code", ""), "2002")
        << listed->body;
  }
  auto masked = web.Post("/api/v1/agent/task/saveMask",
                         WideJson(R"("taskId":"000000000000000000000000","mask":"data:,")", kWide),
                         "application/json");
  EXPECT_TRUE(masked) << "task/saveMask";
  if (masked) {
    EXPECT_EQ(json::parse(masked->body, nullptr, false).value("code", ""), "2002")
        << masked->body;
  }
  return (UsageOf(web_pid).peak_rss_kb - peak_before) / 1024;
}

// A thousand connections that each sent one byte of a request and stopped, more than `web` may
// hold, then a health request. `web` must make room by closing the connections stalled the
// longest, not wait until its read time-out closes them. The connection opened first, whose read
// time-out comes first, sends its byte after most of the others (while `web` is still below its
// cap, 896 with this fixture's descriptor limit): it stalls among the last, so it is still open
// when the answer comes, unless the answer waited for the read time-out.
struct BusyOutcome {
  std::string health_body;
  bool first_open = false;
  int open = 0;
};
BusyOutcome HealthBesideBusyConnections(const std::string& base_url) {
  std::vector<std::unique_ptr<kavrel::testing::RawConnection>> busy;
  auto open = [&](bool send) {
    busy.push_back(std::make_unique<kavrel::testing::RawConnection>(standins::system::kWebPort));
    EXPECT_TRUE(busy.back()->connected());
    if (send) busy.back()->Send("G");
  };
  open(false);
  for (int i = 1; i < 800; ++i) open(true);
  busy.front()->Send("G");
  for (int i = 800; i < 1000; ++i) open(true);
  httplib::Client health(base_url);
  health.set_read_timeout(std::chrono::seconds(120));
  auto res = health.Get("/healthStatus");
  BusyOutcome outcome;
  outcome.health_body = res ? res->body : "";
  outcome.first_open = !busy.front()->ClosedByServer();
  for (const auto& c : busy) outcome.open += c->ClosedByServer() ? 0 : 1;
  return outcome;
}

TEST_F(HostileWebTest, WideBodiesAndBusyConnectionsLeaveWebAnswering) {
  httplib::Client web(system_->WebBaseUrl());
  web.set_read_timeout(std::chrono::seconds(30));
  const int64_t start = Balance(web);
  ASSERT_EQ(start, standins::system::kSeedPowerBalance);

  const int64_t growth_mb = SendWideJsonBodies(system_->WebBaseUrl(), web_pid_);
  std::cerr << "peak resident memory of web grew by " << growth_mb << " MB for wide bodies\n";
  // Each body is held while it is read; its millions of parsed values would take gigabytes.
  EXPECT_LT(growth_mb, 256) << "peak resident memory growth of web for wide bodies, MB";

  const BusyOutcome busy = HealthBesideBusyConnections(system_->WebBaseUrl());
  EXPECT_EQ(busy.health_body, "SUCCESS") << "web does not answer beside busy connections";
  std::cerr << busy.open << " of 1000 busy connections open when web answered\n";
  EXPECT_TRUE(busy.first_open) << "web answered only once the busy connections timed out";

  EXPECT_EQ(Balance(web), start);
  ExpectEveryProgramAnswers("after the wide bodies and busy connections");
}

// ---------------------------------------------------------------------------------------------
// Decoder bombs on the routes that decode pictures: a PNG of 780 KB whose 100 text chunks inflate
// to 790 MB, a progressive JPEG of thousands of repeated scans and one of 10 components, each on
// the interrogate route (decoded in `web`) and as a product photo and its mask (decoded in
// `scheduler`); and pages uploaded under picture names. The JPEGs and the pages are refused, every
// run ends with its power back, neither program grows by a bomb's memory, and every program still
// answers.

// The PNG with its first zTXt chunk in place of all of them, repeated `copies` times. A chunk is
// its length (4 bytes, big-endian), type (4), data and CRC (4); the signature takes 8 bytes.
std::string WithTextChunks(const std::string& png, int copies) {
  std::string out = png.substr(0, 8);
  bool copied = false;
  for (size_t pos = 8; pos + 12 <= png.size();) {
    uint32_t length = 0;
    for (size_t i = 0; i < 4; ++i) length = length << 8 | static_cast<uint8_t>(png[pos + i]);
    const std::string chunk = png.substr(pos, 12 + size_t{length});
    pos += chunk.size();
    if (chunk.compare(4, 4, "zTXt") != 0) {
      out += chunk;
    } else if (!copied) {
      for (int i = 0; i < copies; ++i) out += chunk;
      copied = true;
    }
  }
  return out;
}

TEST_F(RandomRequestsTest, DecoderBombsAndPagesAsPicturesAreRefused) {
  httplib::Client web(system_->WebBaseUrl());
  web.set_read_timeout(std::chrono::seconds(60));
  const int64_t start = Balance(web);
  ASSERT_EQ(start, standins::system::kSeedPowerBalance);
  const pid_t web_pid = ChildRunning("web");
  const pid_t scheduler = ChildRunning("scheduler");
  ASSERT_NE(web_pid, 0);
  ASSERT_NE(scheduler, 0);
  const int64_t web_peak = UsageOf(web_pid).peak_rss_kb;
  const int64_t scheduler_peak = UsageOf(scheduler).peak_rss_kb;

  const std::string page = "<html><script>alert(1)</script></html>";
  for (const std::string& name : {std::string("x.png"), std::string("x.html\0.png", 11)}) {
    auto res = web.Post("/api/v1/asset/upload/image",
                        httplib::MultipartFormDataItems{{"image", page, name, "image/png"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(json::parse(res->body, nullptr, false).value("code", ""), "2002") << res->body;
  }

  struct Bomb {
    std::string name;
    std::string bytes;
    bool sound;  // a picture the decoders read, costly parts skipped
  };
  const Bomb bombs[] = {
      {"text.png", WithTextChunks(SeedFile("png_text_bomb.png"), 100), true},
      {"scans.jpg", SeedFile("jpeg_scans_bomb.jpg"), false},
      {"components.jpg", SeedFile("jpeg_components_bomb.jpg"), false},
  };
  for (const Bomb& b : bombs) {
    ASSERT_GT(b.bytes.size(), 1000u) << b.name;
    // Uploads store only the sound picture; the others go into the file store directly.
    auto uploaded = web.Post("/api/v1/asset/upload/image",
                             httplib::MultipartFormDataItems{{"image", b.bytes, b.name, ""}});
    ASSERT_TRUE(uploaded) << b.name;
    const json upload = json::parse(uploaded->body, nullptr, false);
    EXPECT_EQ(upload.value("code", ""), b.sound ? "1001" : "2002") << b.name << uploaded->body;
    const std::string image =
        b.sound && upload.contains("data")
            ? upload["data"].value("image", "")
            : StoreDirectly(system_->FileStoreUploadUrl(), b.name, b.bytes);
    ASSERT_FALSE(image.empty()) << b.name;

    auto asked = web.Get("/api/v1/agent/playground/interrogate?image=" + image);
    ASSERT_TRUE(asked) << b.name;
    if (!b.sound) {
      EXPECT_EQ(json::parse(asked->body, nullptr, false).value("code", ""), "2002")
          << b.name << asked->body;
    }

    const std::string task =
        TaskIdOf(PostJson(web, "/api/v1/agent/task/save",
                          {{"agentName", "product"}, {"paramType", "prompt"}, {"image", image}}));
    ASSERT_EQ(task.size(), 24u) << b.name;
    // The bomb is its own mask too: the scheduler decodes masks as well.
    const std::string mask = "data:image/png;base64," + kavrel::Base64Encode(b.bytes);
    json masked =
        PostJson(web, "/api/v1/agent/task/saveMask", {{"taskId", task}, {"mask", mask}});
    ASSERT_EQ(masked.value("code", ""), "1001") << b.name << masked.dump();
    json saved = PostJson(web, "/api/v1/agent/task/save",
                          {{"taskId", task}, {"agentName", "product"}, {"paramType", "prompt"},
                           {"image", image}, {"posPrompt", "a bottle"}});
    ASSERT_EQ(saved.value("code", ""), "1001") << b.name << saved.dump();
    json ran = PostJson(web, "/api/v1/agent/task/execute",
                        {{"taskId", task}, {"agentName", "product"}});
    ASSERT_EQ(ran.value("code", ""), "1001") << b.name << ran.dump();
  }

  // Every run ends refused (the 1 x 1 picture has no part of 8 x 8 pixels to send) with its power
  // given back.
  int64_t balance = -1;
  for (int i = 0; i < 600 && (balance = Balance(web)) != start; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_EQ(balance, start) << "the refused runs' power is not back";
  // The text alone is 790 MB; the sanitizers' quarantine of freed memory stays well below this.
  const int64_t web_growth_mb = (UsageOf(web_pid).peak_rss_kb - web_peak) / 1024;
  const int64_t scheduler_growth_mb = (UsageOf(scheduler).peak_rss_kb - scheduler_peak) / 1024;
  std::cerr << "peak resident memory grew by " << web_growth_mb << " MB in web, "
            << scheduler_growth_mb << " MB in scheduler\n";
  EXPECT_LT(web_growth_mb, 400) << "growth of web's peak resident size";
  EXPECT_LT(scheduler_growth_mb, 400) << "growth of scheduler's peak resident size";
  ExpectEveryProgramAnswers("after the decoder bombs");
}

}  // namespace

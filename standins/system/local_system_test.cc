// LocalSystem's control of its processes, and the local_system program's promise that nothing it
// started outlives it. Both start the real built programs on the local edition's fixed ports.
#include "standins/system/local_system.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "imagegen/proto/broker/broker.grpc.pb.h"
#include "standins/testing/child_process.h"

namespace standins::system {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

std::string SourceDir() {
  const char* v = std::getenv("KAVREL_SOURCE_DIR");
  return v == nullptr ? "." : v;
}

std::string BinDir() {
  std::error_code ec;
  return (fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "bin").string();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

bool Listening(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

LocalSystemOptions Options() {
  LocalSystemOptions options;
  options.bin_dir = BinDir();
  options.source_dir = SourceDir();
  options.sidecars = 1;
  options.mongo_port = 0;
  options.webui_generation_time = std::chrono::milliseconds(100);
  return options;
}

TEST(LocalSystem, KillsStopsAndRestartsItsProcesses) {
  auto started = LocalSystem::Start(Options());
  ASSERT_TRUE(started.ok()) << started.status();
  LocalSystem& system = **started;
  EXPECT_THAT(system.ProcessNames(),
              ElementsAre("mongo", "fileserver", "gpu", "webui", "rewrite", "segment", "bodyseg",
                          "broker", "sidecar-1", "scheduler", "web"));
  EXPECT_EQ(system.seed().power_balance, kSeedPowerBalance);
  EXPECT_THAT(ReadFile(system.StateDir() + "/configs/local.yaml"), HasSubstr(system.MongoUri()));
  for (const std::string& name : system.ProcessNames()) EXPECT_TRUE(system.Running(name)) << name;

  // A crash: the sidecar is gone until it is restarted, which waits until it has attached again.
  const std::string sidecar_log = system.LogPath("sidecar-1");
  EXPECT_EQ(Count(ReadFile(sidecar_log), "Attach to broker success"), 1u);
  EXPECT_EQ(system.Ending("sidecar-1"), "running");
  ASSERT_TRUE(system.Kill("sidecar-1").ok());
  EXPECT_FALSE(system.Running("sidecar-1"));
  EXPECT_EQ(system.Ending("sidecar-1"), "ended by signal 9 (Killed)");
  EXPECT_EQ(system.Signal("sidecar-1", SIGSTOP).code(), absl::StatusCode::kFailedPrecondition);
  ASSERT_TRUE(system.Restart("sidecar-1").ok());
  EXPECT_TRUE(system.Running("sidecar-1"));
  EXPECT_GE(Count(ReadFile(sidecar_log), "Attach to broker success"), 2u);

  // A graceful stop of `web` frees its port; the restart serves again.
  ASSERT_TRUE(system.Stop("web").ok());
  EXPECT_FALSE(system.Running("web"));
  EXPECT_EQ(system.Ending("web"), "stopped cleanly (SIGTERM)");
  EXPECT_FALSE(Listening(kWebPort));
  ASSERT_TRUE(system.Restart("web").ok());
  EXPECT_TRUE(Listening(kWebPort));

  EXPECT_EQ(system.Kill("no-such-process").code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(system.Restart("no-such-process").code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(system.LogPath("no-such-process"), "");

  // A re-seed restores the starting balance and changes nothing else it reports.
  auto seeded = Seed(system.MongoUri(), system.DbName());
  ASSERT_TRUE(seeded.ok()) << seeded.status();
  EXPECT_EQ(seeded->power_package_id, system.seed().power_package_id);

  system.StopAll();
  for (const std::string& name : system.ProcessNames()) {
    EXPECT_FALSE(system.Running(name)) << name;
    EXPECT_EQ(system.Ending(name), "stopped cleanly (SIGTERM)") << name;
  }
  for (int port : {kWebPort, kBrokerPort, kWebuiPort, kFileOriginPort, kSegmentPort}) {
    EXPECT_FALSE(Listening(port)) << port;
  }
  fs::remove_all(system.StateDir());
}

// The broker listens on every interface, so it takes only the run's own token: a sidecar or a
// client without it (anyone on the network) is refused, and the token is in no log, no command
// line and no file another user may read.
TEST(LocalSystem, TheBrokerTakesOnlyThisRunsToken) {
  auto started = LocalSystem::Start(Options());
  ASSERT_TRUE(started.ok()) << started.status();
  LocalSystem& system = **started;
  const std::string token = system.BrokerToken();
  ASSERT_GE(token.size(), 32u);
  auto channel = grpc::CreateChannel(system.BrokerAddress(), grpc::InsecureChannelCredentials());
  auto deadline = [] { return std::chrono::system_clock::now() + std::chrono::seconds(10); };
  for (const std::string& presented : {std::string(), std::string("wrong"), token}) {
    const bool right = presented == token;
    {
      grpc::ClientContext ctx;
      ctx.set_deadline(deadline());
      if (!presented.empty()) ctx.AddMetadata("authorization", "Bearer " + presented);
      ::broker::LoadReply load;
      grpc::Status status = ::broker::SdApi::NewStub(channel)->Load(&ctx, {}, &load);
      EXPECT_EQ(status.error_code(),
                right ? grpc::StatusCode::OK : grpc::StatusCode::UNAUTHENTICATED)
          << "Load with token \"" << presented.substr(0, 5) << "\": " << status.error_message();
    }
    if (right) continue;  // a proper join would take this run's sidecar's place in the pool
    grpc::ClientContext ctx;
    ctx.set_deadline(deadline());
    if (!presented.empty()) ctx.AddMetadata("authorization", "Bearer " + presented);
    auto stream = ::broker::Broker::NewStub(channel)->Attach(&ctx);
    ::broker::SidecarJoinRequestPaylod join;
    join.set_name("fake-sidecar");
    (*join.mutable_labels())["supportModels"] = "sd15";
    ::broker::SidecarMessage message;
    message.set_command(::broker::SidecarMessage::JOIN_REQUEST);
    message.set_payload(join.SerializeAsString());
    stream->Write(message);
    ::broker::BrokerMessage handed;
    while (stream->Read(&handed)) {
    }
    EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::UNAUTHENTICATED)
        << "Attach with token \"" << presented << "\"";
  }
  // The real sidecar attached with the token.
  EXPECT_EQ(Count(ReadFile(system.LogPath("sidecar-1")), "Attach to broker success"), 1u);

  for (const std::string& name : system.ProcessNames()) {
    EXPECT_EQ(ReadFile(system.LogPath(name)).find(token), std::string::npos) << name << " log";
  }
  EXPECT_EQ(system.Describe().find(token), std::string::npos);
  // What it prints about the broker is what the broker does.
  EXPECT_THAT(system.Describe(), HasSubstr("checks a token made for this run"));
  EXPECT_THAT(system.Describe(), Not(HasSubstr("token checks off")));
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string cmdline = ReadFile(entry.path().string() + "/cmdline");
    EXPECT_EQ(cmdline.find(token), std::string::npos) << entry.path();
  }
  const fs::perms overlay = fs::status(system.StateDir() + "/configs/local.yaml").permissions();
  EXPECT_EQ(overlay & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  system.StopAll();
  fs::remove_all(system.StateDir());
}

// A taken fixed port is named and nothing is left running.
TEST(LocalSystem, ATakenPortFailsTheStart) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kGpuPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << "port in use";
  ASSERT_EQ(listen(fd, 1), 0);
  LocalSystemOptions options = Options();
  options.state_dir = kavrel::testing::MakeTempDir("local-system-taken-").value();
  auto started = LocalSystem::Start(options);
  close(fd);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(std::string(started.status().message()), HasSubstr("port 60030"));
  // Nothing was started: no log was written.
  EXPECT_TRUE(fs::is_empty(options.state_dir + "/logs"));
  fs::remove_all(options.state_dir);
}

// -help lists the program's own flags only, none of the flags library's.
TEST(LocalSystemProgram, HelpListsItsOwnFlags) {
  const std::string state = kavrel::testing::MakeTempDir("local-system-help-").value();
  kavrel::testing::SpawnOptions spawn;
  spawn.output_file = state + "/out.log";
  auto program = kavrel::testing::ChildProcess::Spawn({BinDir() + "/local_system", "-help"}, spawn);
  ASSERT_TRUE(program.ok()) << program.status();
  ASSERT_TRUE(kavrel::testing::Eventually([&] { return !program->Running(); },
                                          std::chrono::seconds(30)));
  EXPECT_TRUE(WIFEXITED(program->last_status()) && WEXITSTATUS(program->last_status()) == 0);
  const std::string help = ReadFile(state + "/out.log");
  for (const char* own : {"-bin", "-source", "-state", "-sidecars", "-mongodb", "-seed"}) {
    EXPECT_THAT(help, HasSubstr(own)) << help;
  }
  for (const char* foreign : {"flagfile", "tab_completion", "helpxml"}) {
    EXPECT_THAT(help, Not(HasSubstr(foreign))) << help;
  }
  fs::remove_all(state);
}

// The program's children end with it, even when it is killed without a chance to stop them.
TEST(LocalSystemProgram, NothingOutlivesAKilledLocalSystem) {
  const std::string state = kavrel::testing::MakeTempDir("local-system-kill-").value();
  kavrel::testing::SpawnOptions spawn;
  spawn.output_file = state + "/out.log";
  auto program = kavrel::testing::ChildProcess::Spawn(
      {BinDir() + "/local_system", "-bin", BinDir(), "-source", SourceDir(), "-state",
       state + "/system", "-sidecars", "1", "-mongoPort", "0"},
      spawn);
  ASSERT_TRUE(program.ok()) << program.status();
  ASSERT_TRUE(kavrel::testing::Eventually(
      [&] {
        return ReadFile(state + "/out.log").find("local system ready") != std::string::npos ||
               !program->Running();
      },
      std::chrono::seconds(120)));
  ASSERT_TRUE(program->Running()) << ReadFile(state + "/out.log");
  // It prints the README's walkthrough.
  auto walkthrough = ReadWalkthrough(SourceDir());
  ASSERT_TRUE(walkthrough.ok()) << walkthrough.status();
  EXPECT_THAT(ReadFile(state + "/out.log"), HasSubstr(*walkthrough));
  EXPECT_TRUE(Listening(kWebPort));

  program->Signal(SIGKILL);
  program->Stop();
  EXPECT_TRUE(kavrel::testing::Eventually(
      [] {
        for (int port :
             {kWebPort, kBrokerPort, kWebuiPort, kFileOriginPort, kSegmentPort, kGpuPort}) {
          if (Listening(port)) return false;
        }
        return true;
      },
      std::chrono::seconds(10)));
  fs::remove_all(state);
}

// The overlay holds the broker token and perhaps a MongoDB password: no other user may read it
// at any moment: the file is made 0600 (not chmod-ed after the fact), and a descriptor opened
// on an earlier file of the same name (a fixed state folder of an earlier run, or a file planted
// there) never sees the new content.
TEST(WriteOwnerOnlyFile, NoOtherReaderEverSeesTheContent) {
  auto dir = kavrel::testing::MakeTempDir("owner-only-");
  ASSERT_TRUE(dir.ok());
  const std::string path = *dir + "/local.yaml";
  {
    std::ofstream(path) << "an earlier run's overlay\n";
  }
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  const int reader = open(path.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);

  // With no umask every bit the file is created with shows.
  const mode_t umask_before = umask(0);
  const absl::Status written = WriteOwnerOnlyFile(path, "token: secret\n");
  umask(umask_before);
  ASSERT_TRUE(written.ok()) << written;

  EXPECT_EQ(ReadFile(path), "token: secret\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string seen(4096, '\0');
  const ssize_t n = pread(reader, seen.data(), seen.size(), 0);
  close(reader);
  ASSERT_GE(n, 0);
  seen.resize(static_cast<size_t>(n));
  EXPECT_THAT(seen, Not(HasSubstr("secret"))) << "read through the earlier descriptor";
  fs::remove_all(*dir);
}

}  // namespace
}  // namespace standins::system

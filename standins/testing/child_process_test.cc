#include "standins/testing/child_process.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace kavrel::testing {
namespace {

using ::testing::HasSubstr;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A child started with an output file and a working folder writes both streams there, runs in
// that folder and starts with no blocked signals even when its parent blocks the stop signals
// (as a program does that waits for them in a thread).
TEST(ChildProcessSpawn, OutputFileWorkingFolderAndACleanSignalMask) {
  const std::string dir = MakeTempDir("child-process-").value();
  const std::string log = dir + "/out.log";
  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, &old);
  SpawnOptions options;
  options.output_file = log;
  options.working_dir = dir;
  options.die_with_parent = true;
  auto child = ChildProcess::Spawn(
      {"/bin/sh", "-c", "pwd; echo to-stderr >&2; grep SigBlk /proc/self/status"}, options);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(child.ok()) << child.status();
  ASSERT_TRUE(Eventually([&] { return !child->Running(); }));
  const std::string out = ReadFile(log);
  EXPECT_THAT(out, HasSubstr(dir + "\n"));
  EXPECT_THAT(out, HasSubstr("to-stderr\n"));
  EXPECT_THAT(out, HasSubstr("SigBlk:\t0000000000000000"));
  std::filesystem::remove_all(dir);
}

// The parent-death signal follows the spawning thread: when it ends, so does the child.
TEST(ChildProcessSpawn, DiesWithTheThreadThatStartedIt) {
  ChildProcess child;
  std::thread spawner([&] {
    SpawnOptions options;
    options.die_with_parent = true;
    options.own_process_group = true;
    auto c = ChildProcess::Spawn({"/bin/sleep", "30"}, options);
    ASSERT_TRUE(c.ok()) << c.status();
    child = *std::move(c);
  });
  spawner.join();
  ASSERT_GT(child.pid(), 0);
  EXPECT_TRUE(Eventually([&] { return !child.Running(); }, std::chrono::seconds(10)));
}

TEST(ChildProcessSpawn, OwnProcessGroup) {
  SpawnOptions options;
  options.own_process_group = true;
  auto child = ChildProcess::Spawn({"/bin/sleep", "30"}, options);
  ASSERT_TRUE(child.ok()) << child.status();
  EXPECT_EQ(getpgid(child->pid()), child->pid());
  child->Stop();
}

// A program that cannot be started is an error of Spawn, not a child that exits at once.
TEST(ChildProcessSpawn, AMissingProgramIsAnError) {
  SpawnOptions options;
  options.die_with_parent = true;
  auto child = ChildProcess::Spawn({"/nonexistent/program"}, options);
  ASSERT_FALSE(child.ok());
  EXPECT_THAT(std::string(child.status().message()), HasSubstr("/nonexistent/program"));
  options.die_with_parent = false;
  options.working_dir = "/nonexistent/folder";
  options.output_file = "/tmp/child-process-test.log";
  EXPECT_FALSE(ChildProcess::Spawn({"/bin/true"}, options).ok());
}

// A listening socket's port, bound to `address` of `family`; -1 when that fails.
int Listen(int family, const char* address, int* fd) {
  *fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage storage{};
  socklen_t size = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, address, &a->sin_addr);
    size = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, address, &a->sin6_addr);
    size = sizeof(*a);
  }
  if (*fd < 0 || bind(*fd, reinterpret_cast<sockaddr*>(&storage), size) != 0 || listen(*fd, 1) != 0) {
    return -1;
  }
  getsockname(*fd, reinterpret_cast<sockaddr*>(&storage), &size);
  return ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                 : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
}

TEST(ListenAddresses, NamesTheAddressEachListenerIsBoundTo) {
  int loopback = -1, any = -1;
  const int loopback_port = Listen(AF_INET, "127.0.0.1", &loopback);
  const int any_port = Listen(AF_INET, "0.0.0.0", &any);
  ASSERT_GT(loopback_port, 0);
  ASSERT_GT(any_port, 0);
  EXPECT_THAT(ListenAddresses(loopback_port), ::testing::ElementsAre("127.0.0.1"));
  EXPECT_THAT(ListenAddresses(any_port), ::testing::ElementsAre("0.0.0.0"));
  int v6 = -1;
  if (const int v6_port = Listen(AF_INET6, "::1", &v6); v6_port > 0) {
    EXPECT_THAT(ListenAddresses(v6_port), ::testing::ElementsAre("::1"));
  }
  for (int fd : {loopback, any, v6}) {
    if (fd >= 0) close(fd);
  }
  EXPECT_THAT(ListenAddresses(loopback_port), ::testing::IsEmpty());
}

}  // namespace
}  // namespace kavrel::testing

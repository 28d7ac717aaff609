// local_system: starts the whole local edition on 127.0.0.1 (the stand-ins for the outside
// services, broker, sidecars, scheduler and web), seeds the database, prints where everything
// listens and a curl walkthrough, and stops everything on SIGINT or SIGTERM.
//
//   local_system -bin build/bin -source . [-state /tmp/kavrel] [-sidecars 2] [-mongodb URI]
// Flags are Go-style, as those of broker and sidecar; -h lists them.
#include <gflags/gflags.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "imagegen/pkg/program/flags.h"
#include "standins/system/local_system.h"

DEFINE_string(bin, "", "folder of the built programs (default: this program's folder)");
DEFINE_string(source, ".", "the repository (resources/, standins/mongo/, README.md)");
DEFINE_string(state, "",
              "folder for logs and settings of this run (default: a new temporary folder)");
DEFINE_int32(sidecars, 2, "how many sidecars to start");
DEFINE_string(mongodb, "", "use this MongoDB (a replica set) instead of starting the stand-in");
DEFINE_int32(mongoPort, standins::system::kDefaultMongoPort,
             "port of the MongoDB stand-in (0: any free port)");
DEFINE_bool(seed, true, "write the catalogue and the funded local user into the database");
DEFINE_int32(generationMs, 1500, "how long the web UI stand-ins take for one generation");

namespace {

std::string ProgramFolder() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : self.parent_path().string();
}

}  // namespace

int main(int argc, char** argv) {
  // Only this program's own flags, not the dozens the flags library defines for itself.
  imagegen::program::GoFlags("local_system", __FILE__).Parse(argc, argv);

  // The stop signals are taken by sigtimedwait below, never by a handler; blocked before any
  // thread starts so that every thread inherits the mask (children get a clean one).
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  standins::system::LocalSystemOptions options;
  options.bin_dir = FLAGS_bin.empty() ? ProgramFolder() : FLAGS_bin;
  options.source_dir = FLAGS_source;
  options.state_dir = FLAGS_state;
  options.sidecars = FLAGS_sidecars;
  options.mongodb_uri = FLAGS_mongodb;
  options.mongo_port = FLAGS_mongoPort;
  options.seed = FLAGS_seed;
  options.webui_generation_time = std::chrono::milliseconds(FLAGS_generationMs);

  std::printf("starting the local system...\n");
  std::fflush(stdout);
  auto system = standins::system::LocalSystem::Start(options);
  if (!system.ok()) {
    std::fprintf(stderr, "local_system: %s\n", std::string(system.status().message()).c_str());
    return 1;
  }
  std::printf("%s\n", (*system)->Describe().c_str());
  auto walkthrough = standins::system::ReadWalkthrough(FLAGS_source);
  if (walkthrough.ok()) {
    std::string folder = std::filesystem::absolute(FLAGS_source).lexically_normal().string();
    if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    std::printf("Try it: paste these lines into a shell in %s (needs curl and jq).\n",
                folder.c_str());
    std::printf("----- walkthrough -----\n%s----- end of walkthrough -----\n\n",
                walkthrough->c_str());
  } else {
    std::printf("(no walkthrough: %s)\n\n", std::string(walkthrough.status().message()).c_str());
  }
  std::printf("local system ready; Ctrl-C stops everything\n");
  std::fflush(stdout);

  // Wait for a stop signal; meanwhile tell once about every process that ends on its own.
  std::map<std::string, bool> reported;
  while (true) {
    const timespec second{1, 0};
    const int sig = sigtimedwait(&stop, nullptr, &second);
    if (sig == SIGINT || sig == SIGTERM) break;
    for (const std::string& name : (*system)->ProcessNames()) {
      if (!reported[name] && !(*system)->Running(name)) {
        reported[name] = true;
        std::printf("%s %s; see %s\n", name.c_str(), (*system)->Ending(name).c_str(),
                    (*system)->LogPath(name).c_str());
        std::fflush(stdout);
      }
    }
  }
  std::printf("\nstopping...\n");
  std::fflush(stdout);
  (*system)->StopAll();
  // A clean stop and a failure can log alike (a program's own stop lines may read like errors),
  // so tell how each one ended.
  for (const std::string& name : (*system)->ProcessNames()) {
    if (reported[name]) continue;
    std::printf("  %-12s %s\n", name.c_str(), (*system)->Ending(name).c_str());
  }
  std::printf("stopped; logs in %s/logs\n", (*system)->StateDir().c_str());
  return 0;
}

#include "appserver/cmd/web/init/init.h"

#include <pthread.h>
#include <signal.h>

#include "appserver/internal/log/log.h"
#include "appserver/internal/translation/translation.h"
#include "appserver/pkg/agent/playground/catalogue.h"
#include "appserver/pkg/agent/playground/model_sync.h"
#include "appserver/pkg/agent/segment/segment_service.h"
#include "appserver/pkg/configs/config_store.h"
#include "appserver/pkg/configs/consts.h"
#include "appserver/pkg/configs/env.h"
#include "appserver/pkg/fileserver/fileserver.h"
#include "appserver/pkg/mongodb/startup/startup.h"
#include "appserver/pkg/nsfw/nsfw.h"
#include "appserver/pkg/tools/tools.h"

namespace kavrel::init {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void InitProcess(Program program) {
  configs::InitConfigStore();
  log::Init();
  env::Init();
  tools::Init();
  playground::Init();
  if (program == Program::kWeb) translation::Init();
}

void InitStartup() {
  configs::InitNativeConfig();
  consts::Init();
  segment::Init();
  playground::InitModelsFromDisk();
  mongodb::InitStore();
  fileserver::Init();
  nsfw::Init();
}

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForStopSignal() {
  sigset_t set = StopSignals();
  int received = 0;
  while (sigwait(&set, &received) != 0) {
  }
  return received;
}

}  // namespace kavrel::init

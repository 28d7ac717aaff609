#include "appserver/cmd/web/init/init.h"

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

}  // namespace kavrel::init

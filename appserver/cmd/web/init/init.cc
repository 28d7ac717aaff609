/*
 * Brings a process up in two stages: InitProcess loads the settings and hands them to the modules,
 * then InitStartup uses a settings object to start the segment service, models, MongoDB store and
 * file server.
 */
#include "appserver/cmd/web/init/init.h"

#include <string>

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

const configs::Settings& InitProcess(Program program) {
  // Both groups of built-ins are in place before anything reads a setting: the second group
  // depends only on APP_PORT_NUM.
  const configs::Settings& settings = configs::InitSettings();
  // Comes before the loop below so that its warnings go through the configured logger.
  log::Init(settings.log);
  const std::string& port = env::AppPortNum();
  for (const std::string& line : configs::FixedKeysSetByFiles(configs::Store(), port)) {
    log::Warnf("%v", line);
  }
  env::Init(settings.site);
  tools::Init(settings.cdn, settings.image);
  playground::Init(settings);
  // Programs other than kWeb skip this, so code they share must not rely on translation being
  // initialised.
  if (program == Program::kWeb) translation::Init();
  // Passes on the reference from InitSettings, so the caller does not own the object.
  return settings;
}

void InitStartup(const configs::Settings& settings) {
  consts::Init(settings);
  segment::Init(settings.segment);
  // Takes no settings here; playground::Init is given them in InitProcess.
  playground::InitModelsFromDisk();
  mongodb::InitStore(settings.mongodb);
  fileserver::Init(settings.fileserver);
  nsfw::Init();
}

}  // namespace kavrel::init

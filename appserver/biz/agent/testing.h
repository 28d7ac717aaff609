// Test support for the business layer's tests: a store on its own database, a small catalogue,
// and helpers that write the documents the tests start from.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "absl/time/time.h"
#include "appserver/pkg/agent/playground/catalogue.h"
#include "appserver/pkg/configs/settings.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/model/accounts.h"
#include "appserver/pkg/mongodb/model/tasks.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/mongodb/testing/test_store.h"

namespace kavrel::biz::testing {

// Installs a fresh MainDB and a catalogue with the checkpoints "ok", "hidden", "novalue" and the
// LoRAs "l-ok", "l-hidden".
// `yaml` adds configuration values to the built-in ones; the settings they make are installed
// (configs::Loaded()).
inline mongodb::KavrelMongoDB& SetUpStoreAndCatalogue(std::string_view prefix,
                                                      std::string_view yaml = "{}") {
  auto store = configs::ConfigStore::FromYamlText(yaml).value();
  configs::ApplyBuiltins(store.get());
  configs::SetLoadedForTest(configs::LoadSettings(*store).value());
  playground::Init(configs::Loaded());
  auto checkpoint = [](std::string id, std::string value, bool hidden) {
    playground::Checkpoint c;
    c.id = id;
    c.name = id + " name";
    c.value = std::move(value);
    c.is_hiden = hidden;
    return std::make_shared<const playground::Checkpoint>(std::move(c));
  };
  auto lora = [](std::string id, bool hidden) {
    playground::LoraConfig l;
    l.id = id;
    l.value = id + ".safetensors";
    l.name = id + " name";
    l.is_hiden = hidden;
    return std::make_shared<const playground::LoraConfig>(std::move(l));
  };
  auto ok = checkpoint("ok", "ok.safetensors", false);
  auto hidden = checkpoint("hidden", "h.safetensors", true);
  auto novalue = checkpoint("novalue", "", false);
  playground::Checkpoints.Publish(playground::CheckpointList{ok, hidden, novalue});
  playground::CheckpointMap.Publish(
      playground::CheckpointIndex{{"ok", ok}, {"hidden", hidden}, {"novalue", novalue}});
  auto l_ok = lora("l-ok", false);
  auto l_hidden = lora("l-hidden", true);
  playground::LoraConfigs.Publish(playground::LoraConfigList{l_ok, l_hidden});
  playground::LoraConfigMap.Publish(playground::LoraConfigIndex{{"l-ok", l_ok}, {"l-hidden", l_hidden}});
  return mongodb::testing::InstallTestMainDB(prefix);
}

inline void AddPower(mongodb::KavrelMongoDB& db, const std::string& uid, int64_t balance) {
  model::UserPowerPackage p;
  p.id = mongo::ObjectId::Generate();
  p.user_id = uid;
  p.amount = p.balance = balance;
  p.effective_time = mongodb::codec::Time::Now().Add(-absl::Hours(1));
  p.expired_time = mongodb::codec::Time::Now().Add(absl::Hours(24));
  (void)db.user_power_package.InsertOne(mongo::Background(), mongodb::codec::ToBson(p));
}

}  // namespace kavrel::biz::testing

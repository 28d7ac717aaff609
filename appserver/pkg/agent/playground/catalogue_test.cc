/*
 * Checks how the catalogue is filled from a configuration and what its fixed tables return.
 * Several cases give InitFromConfig a few overrides through ReaderWith and then inspect the
 * globals; two others run Init on settings loaded from YAML text, one of them to see the process
 * exit. The globals are shared by the cases of a process and keep what the last run left, so a
 * case that reads configured values has to initialise them itself.
 */
#include "appserver/pkg/agent/playground/catalogue.h"

#include "appserver/pkg/agent/playground/builtin_tables.h"
#include "appserver/internal/log/log.h"
#include "appserver/pkg/configs/settings.h"
#include "appserver/pkg/agent/playground/internal/test_config.h"
#include "appserver/pkg/agent/playground/queries.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

#include <set>
#include <string>

namespace kavrel::playground {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using nlohmann::json;
using testing::ReaderWith;

// ReaderWith({}) overrides nothing but still supplies some defaults. The texts expected for
// DefaultCheckpoint and DefaultVae must come from the reader, since InitFromConfig has no fallback
// for them.
TEST(CatalogueInit, WithoutPlaygroundSectionStartsEmptyWithBuiltinDefaults) {
  ASSERT_TRUE(InitFromConfig(ReaderWith({})).ok());
  EXPECT_TRUE(Controllors.empty());
  EXPECT_TRUE(LoraConfigs.Load()->empty());
  EXPECT_TRUE(SdVaes.Load()->empty());
  EXPECT_TRUE(Checkpoints.Load()->empty());
  EXPECT_TRUE(InpaintingFills.empty());
  EXPECT_TRUE(HiresFixParamsConfig.upscaler.is_null());
  EXPECT_TRUE(ADetailerParamsConfig.model.is_null());
  EXPECT_EQ(IsCommercialDescription, "");
  EXPECT_EQ(DefaultCheckpoint, "请选择模型");
  EXPECT_EQ(DefaultVae, "Automatic");
  EXPECT_FALSE(HostedCheckpointEnabled || HostedLoraEnabled || HostedVaeEnabled);
  // The map comes from the fixed sampler table, so it is full with nothing configured. The count
  // also shows that no two ids collide, as a collision would make the map smaller.
  EXPECT_EQ(SamplingMethodMap.size(), 22u);
  EXPECT_EQ(InpaintingFillValues.at("baseOnOrign"), 1);
}

TEST(CatalogueInit, UndecodableValuesNameTheirKey) {
  struct Case {
    std::string key;
    json value;
    std::string prefix;
  };
  // Each value has the wrong JSON shape for its key, such as a text where a list is wanted or a
  // list where a map is.
  const Case cases[] = {
      {"playground.vaes", json::array({"a", "b"}), "unmarshal vaes configuration failed,"},
      {"playground.loras", "not a list", "unmarshal loras configuration failed,"},
      {"playground.controllors", json::object({{"id", "x"}}), "unmarshal control configuration failed,"},
      {"playground.hiresFixParams", json::array({1}), "unmarshal hiresFixParams configuration failed,"},
      {"playground.adetailerParams", "x", "unmarshal adetailerParams configuration failed,"},
      {"playground.inpaintingFills", json::object(), "unmarshal inpaintingFills configuration failed,"},
      {"playground.control_mode_map", json::array(), "unmarshal control_mode_map configuration failed,"},
      {"scheduler.strategy", "balance", "unmarshal scheduler strategy configuration failed,"},
      {"playground.isCommercialDescription", json::array({"x"}),
       "unmarshal isCommercialDescription configuration failed,"},
  };
  for (const auto& c : cases) {
    // Only one key is overridden in each round and the other values are known to decode, so the
    // error can be traced to that key.
    absl::Status s = InitFromConfig(ReaderWith({{c.key, c.value}}));
    EXPECT_FALSE(s.ok()) << c.key;
    EXPECT_THAT(std::string(s.message()), StartsWith(c.prefix)) << c.key;
    // A message longer than the prefix shows that Step added the decoder's own text after the
    // comma.
    EXPECT_GT(s.message().size(), c.prefix.size()) << "decoding error appended for " << c.key;
  }
}

TEST(CatalogueInit, RepeatedLoraIdIsListedTwiceAndIndexedByTheLater) {
  // The entries also vary in form: "Name" is capitalised in the first and isCommercial is the text
  // "true" in the second, and both must still be understood.
  ASSERT_TRUE(InitFromConfig(ReaderWith({{"playground.loras",
                                          json::array({{{"id", "x"}, {"Name", "first"}, {"weight", 0.5}},
                                                       {{"id", "x"}, {"name", "second"},
                                                        {"isCommercial", "true"}}})}}))
                  .ok());
  ASSERT_EQ(LoraConfigs.Load()->size(), 2u);
  EXPECT_EQ(LoraConfigs.Load()->at(0)->name, "first");
  EXPECT_EQ(LoraConfigs.Load()->at(0)->weight, 0.5);
  EXPECT_EQ(GetLora("x")->name, "second");
  EXPECT_TRUE(GetLora("x")->is_commercial);
  // The index holds the very entry of the list, not a copy.
  EXPECT_EQ(GetLora("x").get(), LoraConfigs.Load()->at(1).get());
}

TEST(CatalogueInit, MixedCaseMapKeysAreFoundOnlyInLowerCase) {
  ASSERT_TRUE(InitFromConfig(ReaderWith({{"playground.control_mode_map", {{"Balanced", "0"}}},
                                         {"playground.controllorsNormalParams", {{"Pixel_Perfect", true}}}}))
                  .ok());
  EXPECT_EQ(ControlModeMap.count("Balanced"), 0u);
  EXPECT_EQ(ControlModeMap.at("balanced"), "0");
  EXPECT_EQ(ControllorNormalParams.at("pixel_perfect"), true);
  // This strategy is not overridden here; it comes from the reader's defaults, with its key folded
  // in the same way.
  EXPECT_EQ(SchedulerStrategies.at("offpeak"), "空闲执行");
  EXPECT_EQ(SchedulerStrategies.count("offPeak"), 0u);
}

TEST(CatalogueInit, HostedFolderIsOnForAnyNonEmptyPath) {
  ASSERT_TRUE(InitFromConfig(ReaderWith({{"playground.checkpointPath", ""},
                                         {"playground.loraPath", " "}}))
                  .ok());
  // The empty text is a configured value here, not an absent key, and it still means off.
  EXPECT_FALSE(HostedCheckpointEnabled);
  EXPECT_TRUE(HostedLoraEnabled);
}

TEST(BuiltinTables, ShapesAndOrder) {
  json batches = ListSdBatchCountNames();
  ASSERT_EQ(batches.size(), 12u);
  EXPECT_EQ(batches.front(), json({{"id", "1"}, {"name", "1"}}));
  EXPECT_EQ(batches.back(), json({{"id", "128"}, {"name", "128"}}));
  // These lie between or next to offered counts. An unknown id must give an empty optional, not
  // the nearest count.
  for (const char* missing : {"3", "5", "7"}) EXPECT_FALSE(GetSdBatchCountValue(missing).has_value());
  EXPECT_EQ(GetSdBatchCountValue("128"), 128);

  // The type is checked separately because nlohmann::json treats 64 and 64.0 as equal, so the
  // comparison of the whole range would accept floats as well.
  EXPECT_TRUE(SdMaskBlurRange()["range"]["max"].is_number_integer());
  EXPECT_EQ(SdMaskBlurRange()["range"], json({{"min", 0}, {"max", 64}, {"step", 1}}));
  for (const json& r : {SdCfgScaleRange(), SdDenoisingStrengthRange(), SdInpaintFullResPaddingRange()}) {
    EXPECT_TRUE(r["range"]["min"].is_number_float());
    EXPECT_TRUE(r["range"]["step"].is_number_float());
  }
  EXPECT_EQ(SdCfgScaleRange()["range"]["step"], 0.5);

  ASSERT_EQ(SamplingMethods().size(), 22u);
  // Index 18 is the nineteenth sampler. Its name has three blanks, which shows that all of them
  // are removed from the id and not just the first.
  EXPECT_EQ(SamplingMethods()[18]->name, "DPM++ 2M SDE Karras");
  EXPECT_EQ(SamplingMethods()[18]->id, "DPM++2MSDEKarras");
  EXPECT_EQ(SamplingMethods()[0]->id, "Eulera");

  json a = ListSdWidthAndHeight();
  // Changes one result and then asks for another: the added key must not appear there, as it would
  // if calls shared one JSON value.
  a[0]["extra"] = 1;
  EXPECT_FALSE(ListSdWidthAndHeight()[0].contains("extra"));
  EXPECT_EQ(ListSdWidthAndHeight()[3], json({{"width", 576}, {"height", 1024}}));
  EXPECT_EQ(ListSdSamplingStepsNames().size(), 7u);
  EXPECT_EQ(SdClipStopAtLastLayersRange().size(), 2u);
}

TEST(EntryJson, LeavesOutEmptyFalseAndZero) {
  // Only two fields are set, so the exact comparison fails if any untouched field is written out
  // as an empty text, false or zero.
  Checkpoint c;
  c.id = "a";
  c.is_commercial = true;
  EXPECT_EQ(ToJson(c), json({{"id", "a"}, {"isCommercial", true}}));
  LoraConfig l;
  l.weight = 1;
  EXPECT_EQ(ToJson(l), json({{"weight", 1.0}}));
}

}  // namespace
}  // namespace kavrel::playground

namespace kavrel::playground {
namespace {

// Covers the path from YAML text through the store and the settings to the globals, which the
// cases built on ReaderWith skip. Mixed-case keys such as Weight and Pixel_Perfect show that the
// folding works along the way.
TEST(CatalogueInit, ReadsTheProcessConfigurationStore) {
  auto store = configs::ConfigStore::FromYamlText(R"yaml(
playground:
  loras:
    - id: x
      Weight: 0.5
      isCommercial: true
  controllorsNormalParams:
    Pixel_Perfect: true
    weight: 1
    control_mode: Balanced
scheduler:
  strategy:
    offPeak: idle
)yaml");
  ASSERT_TRUE(store.ok()) << store.status();
  // Init returns no status and exits the process on a bad value, so getting past this line already
  // shows that everything decoded.
  Init(configs::LoadSettings(**store).value());
  EXPECT_EQ(GetLora("x")->weight, 0.5);
  EXPECT_TRUE(GetLora("x")->is_commercial);
  EXPECT_EQ(ControllorNormalParams.at("pixel_perfect"), true);
  EXPECT_EQ(ControllorNormalParams.at("weight"), 1);
  EXPECT_EQ(ControllorNormalParams.at("control_mode"), "Balanced");
  // The entry is stored under "offpeak". This query folds its key and finds it, while direct
  // access to SchedulerStrategies with "offPeak" would not.
  EXPECT_EQ(GetSchedulerStrategyByKey("offPeak"), "idle");
}

// The settings keep exactly the values the catalogue decodes.
TEST(CatalogueInit, ReadsEveryPlaygroundKeyOfTheSettingsAndNoOther) {
  std::set<std::string> read;
  const ConfigReader builtin = testing::ReaderWith({});
  // Wraps the default reader to record each key asked for. Initialisation must succeed, because an
  // early return would leave the later keys unrecorded.
  ASSERT_TRUE(InitFromConfig([&](std::string_view key) {
                read.insert(internal::ToLower(key));
                return builtin(key);
              }).ok());
  std::set<std::string> kept;
  for (std::string_view key : configs::kPlaygroundKeys) kept.insert(internal::ToLower(key));
  // Equality fails in both directions: for a key that is read but not kept in the settings, and
  // for one that is kept but not read. Both sides are folded, so differences in case do not count.
  EXPECT_EQ(read, kept);
}

}  // namespace
}  // namespace kavrel::playground

namespace kavrel::playground {
namespace {

TEST(CatalogueInitDeathTest, UndecodableValueStopsTheProgram) {
  // In this style the child process runs the test binary again from the start instead of
  // continuing from a bare fork, which is more dependable when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // EXPECT_EXIT matches its pattern against the child's standard error, so the log sink is pointed
  // there first. The sink is set inside the statement and thus only in the child. The two plain
  // texts under vaes are what fails to decode.
  EXPECT_EXIT(
      {
        log::SetSinkForTest([](std::string_view line) { fprintf(stderr, "%.*s", int(line.size()), line.data()); });
        auto store = configs::ConfigStore::FromYamlText("playground:\n  vaes: [a, b]\n").value();
        Init(configs::LoadSettings(*store).value());
      },
      ::testing::ExitedWithCode(1), "unmarshal vaes configuration failed,");
}

}  // namespace
}  // namespace kavrel::playground

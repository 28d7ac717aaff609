/*
 * Checks the catalogue queries against configurations built in memory and, for the hosted files,
 * against real temporary folders. Every test calls InitFromConfig before its queries, because the
 * catalogues and settings are shared by the whole process and would otherwise still hold what an
 * earlier test put there. The answers are then compared with the configured input, or with the
 * files the test created. Two tests go past the configuration: one publishes a checkpoint list
 * directly, and one points WEBUI_MODELS at its own folder.
 */
#include "appserver/pkg/agent/playground/queries.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "appserver/pkg/agent/playground/hosted_models.h"
#include "appserver/pkg/agent/playground/internal/test_config.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace kavrel::playground {
namespace {

using ::testing::ElementsAre;
using nlohmann::json;
using testing::ReaderWith;
namespace fs = std::filesystem;

// Owns a fresh folder and deletes it with all its contents when the test's scope ends, even if an
// ASSERT returns early.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X's in place, so it needs this writable string rather than a
    // literal. The pointer it returns is into that buffer, and path_ takes its own copy.
    std::string pattern = (fs::temp_directory_path() / "playground_test_XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  // The unnamed stream closes at the end of the statement, so the file is on disk when this
  // returns. A name such as "adetailer/a.pt" needs its folder made with Mkdir first, since
  // ofstream creates no directories.
  void Touch(const std::string& name) const { std::ofstream(path_ / name) << "x"; }
  void Mkdir(const std::string& name) const { fs::create_directories(path_ / name); }

 private:
  fs::path path_;
};

// The four canny entries differ in their "model" value, which decides whether processor_res is
// added. The tile entry carries its own processor_res of 64 to show that the merge does not
// overwrite it.
json ControllorConfigJson() {
  json params = json::array({{{"module", "canny"}, {"model", "control_canny"}},
                             {{"module", "none"}, {"model", "none"}},
                             {{"module", "x"}, {"model", "None"}},
                             {{"module", "no model"}}});
  return json::array({{{"id", "cannyControl"}, {"name", "Canny"}, {"params", params}},
                      {{"id", "tileControl"}, {"name", "Tile"},
                       {"params", json::array({{{"model", "tile"}, {"processor_res", 64}}})}}});
}

// The processor_res of 512 differs from tile's 64, so a test can tell which of the two ended up in
// the answer.
json NormalParams() {
  return {{"pixel_perfect", true}, {"weight", 1},          {"enabled", true},
          {"guidance_start", 0},   {"guidance_end", 1},    {"control_mode", "Balanced"},
          {"resize_mode", "Crop"}, {"processor_res", 512}};
}

TEST(Queries, StrategyStepsAndCommercialTexts) {
  // The placeholder occurs twice so that replacing only the first occurrence would fail the checks
  // below.
  ASSERT_TRUE(InitFromConfig(ReaderWith(
                  {{"playground.isCommercialDescription", "by {{author}}, ok {{author}}"},
                   {"playground.notCommercialDescription", "not for sale"}}))
                  .ok());
  EXPECT_EQ(GetSchedulerStrategyByKey("offPeak"), "空闲执行");
  EXPECT_EQ(GetSchedulerStrategyByKey("balance"), "正常执行");
  EXPECT_EQ(GetSchedulerStrategyByKey("later"), "");
  // The text is not simply parsed as a number: "60" gives 60, while "25" gives 0.
  EXPECT_EQ(GetSdSamplingStepsValue("25"), 0);
  EXPECT_EQ(GetSdSamplingStepsValue("60"), 60);
  // An empty author still consumes the placeholders, leaving "by , ok " rather than the raw
  // template.
  EXPECT_EQ(GetCommercialDescription(true, ""), "by , ok ");
  EXPECT_EQ(GetCommercialDescription(true, "Ann"), "by Ann, ok Ann");
  EXPECT_EQ(GetCommercialDescription(false, "Ann"), "not for sale");
  EXPECT_EQ(GetSamplingMethod("DPM++2MKarras")->value, "DPM++ 2M Karras");
  EXPECT_EQ(GetSamplingMethod("dpm++2mkarras"), nullptr);
}

TEST(Queries, ControllorGetsNormalParamsExceptProcessorResWhereExcluded) {
  ASSERT_TRUE(InitFromConfig(ReaderWith({{"playground.controllors", ControllorConfigJson()},
                                         {"playground.controllorsNormalParams", NormalParams()}}))
                  .ok());
  EXPECT_FALSE(GetControllor("unknownControl").has_value());

  auto canny = GetControllor("cannyControl");
  ASSERT_TRUE(canny.has_value());
  // Fatal on a mismatch, because the checks below index entries 0 to 3.
  ASSERT_EQ(canny->params.size(), 4u);
  for (const auto& p : canny->params) {
    EXPECT_EQ(p.at("pixel_perfect"), true);
    EXPECT_EQ(p.at("control_mode"), "Balanced");
  }
  EXPECT_EQ(canny->params[0].at("processor_res"), 512);
  EXPECT_FALSE(canny->params[1].contains("processor_res")) << "model \"none\"";
  EXPECT_EQ(canny->params[2].at("processor_res"), 512) << "\"None\" is not \"none\"";
  EXPECT_EQ(canny->params[3].at("processor_res"), 512) << "a missing model is not \"none\"";

  auto tile = GetControllor("tileControl");
  ASSERT_TRUE(tile.has_value());
  EXPECT_EQ(tile->params[0].at("processor_res"), 64) << "kept as configured";
  EXPECT_EQ(tile->params[0].at("weight"), 1);

  // Answers are copies: the configured controller stays as read.
  EXPECT_EQ(GetControllor("cannyControl")->params, canny->params);
  EXPECT_FALSE(ControllorMap.at("cannyControl")->params[0].contains("weight"));
}

TEST(Queries, MissingNormalParamsAreNull) {
  // With no playground.controllorsNormalParams key, the merge still adds the parameter names, each
  // with a null value. at() throws on an absent key, so the check on "weight" also proves that the
  // key is there.
  ASSERT_TRUE(InitFromConfig(ReaderWith({{"playground.controllors", ControllorConfigJson()}})).ok());
  auto canny = GetControllor("cannyControl");
  EXPECT_TRUE(canny->params[0].at("weight").is_null());
  EXPECT_TRUE(canny->params[0].contains("processor_res"));
}

TEST(Queries, HostedFilesMergeByValueAfterListedEntries) {
  TempDir ckpts, loras;
  ckpts.Touch("b.safetensors");
  ckpts.Touch("a.ckpt");
  ckpts.Touch("notes.txt");
  // The extension match is case-sensitive, so this file stays out of the merged list, as notes.txt
  // does.
  ckpts.Touch("UPPER.CKPT");
  ckpts.Mkdir("dir.safetensors");  // names decide, not the kind of entry
  loras.Touch("style.safetensors");
  loras.Touch("style.ckpt");
  ASSERT_TRUE(InitFromConfig(ReaderWith({{"playground.checkpointPath", ckpts.path().string()},
                                         {"playground.loraPath", loras.path().string()},
                                         {"playground.hostedLoraImage", "http://img/p.png"}}))
                  .ok());
  Checkpoint listed;
  listed.id = "listed-id";
  listed.name = "Listed";
  listed.value = "b.safetensors";
  // Only the list is replaced, and CheckpointMap stays as InitFromConfig left it. The entry shares
  // its value with the file b.safetensors but has another id, so merging by id would list that
  // file twice.
  Checkpoints.Publish(CheckpointList{std::make_shared<const Checkpoint>(listed)});

  std::vector<std::string> values;
  // Held in a variable because looping over *GetCheckpoints() directly would drop the returned
  // pointer before the first iteration, and the list might go with it.
  auto merged_checkpoints = GetCheckpoints();
  for (const auto& c : *merged_checkpoints) values.push_back(c->value);
  // The listed entry comes first, then the remaining files in name order; b.safetensors appears
  // once.
  EXPECT_THAT(values, ElementsAre("b.safetensors", "a.ckpt", "dir.safetensors"));
  EXPECT_EQ(GetCheckpoints()->at(0)->id, "listed-id") << "the listed entry keeps its place";

  // Not in the index: found in the folder by value, with id, name and value the file name.
  auto hosted = GetCheckpoint("a.ckpt");
  ASSERT_NE(hosted, nullptr);
  EXPECT_EQ(hosted->id, "a.ckpt");
  EXPECT_EQ(hosted->name, "a.ckpt");
  EXPECT_EQ(GetCheckpoint("missing.ckpt"), nullptr);

  // Two LoRA files differing only in extension scan to one value; the first in name order stays.
  auto merged = GetLoraConfigs();
  ASSERT_EQ(merged->size(), 1u);
  // A LoRA's value drops the extension, whereas the checkpoint a.ckpt above keeps it.
  EXPECT_EQ(merged->at(0)->value, "style");
  EXPECT_EQ(merged->at(0)->image, "http://img/p.png");
  EXPECT_EQ(GetLora("style")->value, "style");
}

TEST(Queries, UnreadableOrOffFolderGivesThePlainList) {
  ASSERT_TRUE(InitFromConfig(ReaderWith({{"playground.vaePath", "/nonexistent/vaes"}})).ok());
  auto before = SdVaes.Load();
  // Compares addresses, not contents: with nothing to merge, the published list itself is handed
  // out. Holding `before` keeps that list alive, so its address cannot be reused in the meantime.
  EXPECT_EQ(GetSdVaes().get(), before.get());
  EXPECT_TRUE(GetHostedVaes().empty());
  EXPECT_TRUE(GetHostedCheckpoints().empty());
}

TEST(Queries, ADetailerModelsAddPtFilesOnce) {
  TempDir models;
  models.Mkdir("adetailer");
  // A folder named like a model is left out here, unlike dir.safetensors in the checkpoint scan.
  models.Mkdir("adetailer/sub.pt");
  models.Touch("adetailer/face_yolov8n.pt");
  models.Touch("adetailer/zz.pth");
  models.Touch("adetailer/UPPER.PT");
  models.Touch("adetailer/a.pt");
  models.Touch("adetailer/readme.txt");
  ASSERT_TRUE(InitFromConfig(ReaderWith({{"playground.adetailerParams",
                                          {{"model", {{"label", "Model"}}}, {"confidence", {{"x", 1}}}}}}))
                  .ok());
  setenv("WEBUI_MODELS", models.path().c_str(), 1);
  auto list = GetADetailerModels();
  // Nine built-in names plus a.pt and zz.pth make 11. face_yolov8n.pt is already built in, so its
  // file adds nothing.
  ASSERT_EQ(list.size(), 11u);
  EXPECT_EQ(list[0], "face_yolov8n.pt");
  EXPECT_EQ(list[9], "a.pt");
  EXPECT_EQ(list[10], "zz.pth");

  json params = GetADetailerParams();
  EXPECT_EQ(params["ad_model"]["label"], "Model");
  // The configured "model" descriptor comes back as "ad_model", with the first list entry as its
  // default and the whole list as its choices.
  EXPECT_EQ(params["ad_model"]["default"], "face_yolov8n.pt");
  EXPECT_EQ(params["ad_model"]["choice"].size(), 11u);
  EXPECT_EQ(params["ad_confidence"], json({{"x", 1}}));
  EXPECT_FALSE(ADetailerParamsConfig.model.contains("choice")) << "configured descriptor untouched";

  // The variable is read on each call, so the new value counts without another InitFromConfig. An
  // unreadable folder leaves just the nine built-in names.
  setenv("WEBUI_MODELS", "/nonexistent", 1);
  EXPECT_EQ(GetADetailerModels().size(), 9u);
  unsetenv("WEBUI_MODELS");
}

}  // namespace
}  // namespace kavrel::playground

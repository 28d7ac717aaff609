/*
 * Checks how a template is merged into a web UI payload, with no database involved. Make builds a
 * Location by hand, a populate method runs on a payload, and the resulting JSON is compared. The
 * cases depend on the merge order: parameters go in first, so a script table among them is already
 * in the payload when the ControlNet step writes its entry.
 */
#include "appserver/pkg/template/template.h"

#include "gtest/gtest.h"

namespace kavrel::tmpl {
namespace {

using nlohmann::json;
using mongodb::codec::Value;
using mongodb::codec::ValueList;

// A nullopt `args` leaves ctl_net_args absent, while an empty list makes it present; MergeCases
// relies on that difference. `images` sets the length of ctl_net_image, so 4 gives img0 to img3,
// one short of the five the merge requires.
Location Make(bool with_params, std::optional<std::vector<ValueMap>> args, int images) {
  Location loc;
  if (with_params) loc.parameters = {{"steps", Value(int32_t{30})}, {"prompt", Value("beach")}};
  if (args) loc.ctl_net_args = CtlNetArgs{std::move(args)};
  for (int i = 0; i < images; ++i) loc.ctl_net_image.push_back("img" + std::to_string(i));
  return loc;
}

std::vector<ValueMap> OneUnit() { return {ValueMap{{"module", Value("canny")}}}; }

TEST(PopulateAllParames, MergeCases) {
  const json five = json::array({"img0", "img1", "img2", "img3", "img4"});
  struct Case {
    const char* name;
    Location loc;
    json want_scripts;  // null: no "alwayson_scripts"
  };
  const Case cases[] = {
      {"nothing to merge", Make(false, std::nullopt, 0), nullptr},
      {"args and four images", Make(false, OneUnit(), 4),
       {{"controlnet", {{"args", json::array({{{"module", "canny"}}})}}}}},
      {"five images only", Make(false, std::nullopt, 5), {{"choosecontrolnetimage", {{"args", five}}}}},
      {"six images ignored", Make(false, std::nullopt, 6), nullptr},
      {"empty args list counts", Make(false, std::vector<ValueMap>{}, 0),
       {{"controlnet", {{"args", json::array()}}}}},
      {"args and five images", Make(false, OneUnit(), 5),
       {{"controlnet", {{"args", json::array({{{"module", "canny"}}})}}},
        {"choosecontrolnetimage", {{"args", five}}}}},
  };
  for (const auto& c : cases) {
    WebuiPayload payload;
    payload.body = {{"steps", 20}, {"seed", 7}};
    c.loc.PopulateAllParames(payload);
    // value() returns a null json when the key is missing, so a null want_scripts matches only a
    // payload without a script table; even an empty table would fail it.
    EXPECT_EQ(payload.body.value("alwayson_scripts", json()), c.want_scripts) << c.name;
    EXPECT_EQ(payload.body["steps"], 20) << c.name;
  }
}

TEST(PopulateAllParames, ParametersReplacePayloadValuesAndKeepTheRest) {
  WebuiPayload payload;
  payload.body = {{"steps", 20}, {"seed", 7}};
  Make(true, std::nullopt, 0).PopulateAllParames(payload);
  // steps goes from 20 to 30, prompt is added and seed stays 7. Comparing the whole body also
  // shows that no script table appears.
  EXPECT_EQ(payload.body, json({{"steps", 30}, {"seed", 7}, {"prompt", "beach"}}));
}

TEST(PopulateAllParames, BuilderTablesAreExtendedForeignTablesReplaced) {
  // A table the builders made keeps its other entries.
  WebuiPayload built;
  built.SetAlwaysonScript("ADetailer", json::array({true}));
  Make(false, OneUnit(), 0).PopulateAllParames(built);
  EXPECT_TRUE(built.body["alwayson_scripts"].contains("ADetailer"));
  EXPECT_TRUE(built.body["alwayson_scripts"].contains("controlnet"));

  // A table copied from the template's stored parameters is replaced, not merged.
  Location loc = Make(false, OneUnit(), 0);
  // PopulateBasicParams copies this table into the payload through the parameters, which makes it
  // a foreign one by the time the ControlNet entry is written.
  loc.parameters["alwayson_scripts"] =
      Value(ValueMap{{"refiner", Value(ValueMap{{"args", Value(ValueList{})}})}});
  WebuiPayload copied;
  loc.PopulateAllParames(copied);
  EXPECT_EQ(copied.body["alwayson_scripts"].size(), 1u);
  EXPECT_TRUE(copied.body["alwayson_scripts"].contains("controlnet"));

  // Without ControlNet arguments the copied table stays as the template stored it.
  Location plain;
  plain.parameters = loc.parameters;
  WebuiPayload kept;
  plain.PopulateAllParames(kept);
  EXPECT_TRUE(kept.body["alwayson_scripts"].contains("refiner"));
}

// The unit is edited after the Location is built, so the payload has to reflect the units as they
// are at the call.
TEST(PopulateControlnetParams, SeesChangesMadeBeforeTheMerge) {
  Location loc = Make(false, OneUnit(), 0);
  (*loc.ctl_net_args->args)[0]["image"] = Value("data:image/png;base64,AAAA");
  WebuiPayload payload;
  loc.PopulateControlnetParams(payload);
  EXPECT_EQ(payload.body["alwayson_scripts"]["controlnet"]["args"][0]["image"],
            "data:image/png;base64,AAAA");
}

}  // namespace
}  // namespace kavrel::tmpl

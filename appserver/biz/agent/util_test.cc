// The save-body parsers that need no store.
#include <gtest/gtest.h>

#include "appserver/biz/agent/util.h"
#include "appserver/pkg/mongodb/codec/json_codec.h"

namespace kavrel::biz {
namespace {

using nlohmann::json;

// Every key a playground page may send, each with a value that is not the empty one.
const json& FullPlaygroundBody() {
  // Parsed once, on the first call, so the returned reference stays valid for the whole run. It
  // holds 25 sd settings: 15 kept by both forms, 4 by text to image only, 6 by image to image
  // only. A new setting needs a value here, or a parser that drops it goes unnoticed.
  static const json body = json::parse(R"({
      "agentName": "text2image", "paramType": "Text2Image", "batchCount": "8",
      "posPrompt": "a car", "negPrompt": "blur", "textDescription": "not kept",
      "locationId": 3, "tagIds": [4],
      "sdClipStopAtLastLayers": "2", "sdCheckpoint": "ok", "sdVae": "vae",
      "sdLora": [{"id": "l-ok", "weight": 0.5}], "sdSamplingMethod": "Eulera",
      "sdSamplingSteps": "30", "sdWidthAndHeight": {"width": 768, "height": 512},
      "sdRestoreFaces": 1, "sdCfgScale": 7.5, "sdController": "cannyControl",
      "sdDenoisingStrength": 0.75, "sdMaskBlur": 4, "sdInpaint": 1,
      "sdInpaintingMaskInvert": "inpaintMasked", "sdInpaintingFill": "baseOnOrign",
      "sdInpaintFullRes": "wholePicture", "sdInpaintFullResPadding": 32,
      "sdControllerParams": [{"module": "canny", "weight": 1}],
      "sdADetailerParams": [{"ad_model": "face"}], "sdSeed": 42, "sdSubseedStrength": 0.25,
      "sdHrEnable": true, "sdHrScale": 2, "sdHrUpscaler": "Latent", "sdHrStep": 10})");
  return body;
}

// The settings both forms keep, as stored.
json CommonSettings() {
  // The controller weight is 1 in the request and 1.0 here; nlohmann::json compares integers and
  // floating numbers by value, so the two are equal.
  return json::parse(R"({
      "sdClipStopAtLastLayers": "2", "sdCheckpoint": "ok", "sdVae": "vae",
      "sdLora": [{"id": "l-ok", "weight": 0.5}], "sdSamplingMethod": "Eulera",
      "sdSamplingSteps": "30", "sdWidthAndHeight": {"width": 768, "height": 512},
      "sdRestoreFaces": 1, "sdCfgScale": 7.5, "sdController": "cannyControl",
      "sdDenoisingStrength": 0.75, "sdControllerParams": [{"module": "canny", "weight": 1.0}],
      "sdADetailerParams": [{"ad_model": "face"}], "sdSeed": 42, "sdSubseedStrength": 0.25})");
}

// Both parsers get the same full request and the whole stored object is compared, so a lost
// setting fails the test just as one leaking in from the other form does.
TEST(BizPlaygroundParse, EachFormKeepsItsOwnSettings) {
  struct Case {
    const char* name;
    absl::Status (*parse)(model::AgentRequestParams&, const schema::SaveAgentTaskRequest&);
    json own;  // the settings only this form keeps
  };
  const Case cases[] = {
      {"text to image", ParsePlaygroundTxt2ImageParams,
       json::parse(R"({"sdHrEnable": true, "sdHrScale": 2.0, "sdHrUpscaler": "Latent",
                       "sdHrStep": 10})")},
      {"image to image", ParsePlaygroundImage2ImageParams,
       json::parse(R"({"sdMaskBlur": 4, "sdInpaint": 1,
                       "sdInpaintingMaskInvert": "inpaintMasked", "sdInpaintingFill": "baseOnOrign",
                       "sdInpaintFullRes": "wholePicture", "sdInpaintFullResPadding": 32})")},
  };
  absl::StatusOr<schema::SaveAgentTaskRequest> req =
      schema::ParseSaveAgentTaskRequest(FullPlaygroundBody());
  ASSERT_TRUE(req.ok()) << req.status();
  for (const Case& c : cases) {
    // The parsers write into params in place, so each form starts from fresh ones; leftovers of
    // the first case could hide a gap in the second.
    model::AgentRequestParams params = BuildBasicParams(*req);
    EXPECT_TRUE(c.parse(params, *req).ok()) << c.name;
    ASSERT_TRUE(params.playground_params.has_value()) << c.name;
    json want = CommonSettings();
    // The key sets do not overlap, so update only adds: 15 + 4 = 19 settings for text to image, 15
    // + 6 = 21 for image to image.
    want.update(c.own);
    EXPECT_EQ(mongodb::codec::ToJson(*params.playground_params), want) << c.name;
    // BuildBasicParams has set 4, so 8 shows that the parser turned the text "8" into the count.
    EXPECT_EQ(params.batch_count, 8) << c.name;
    EXPECT_EQ(params.pos_prompt, "a car") << c.name;
    EXPECT_EQ(params.neg_prompt, "blur") << c.name;
    // The request does send textDescription and locationId, so their absence shows the parser
    // leaving them out.
    EXPECT_FALSE(params.text_description.has_value()) << c.name;
    EXPECT_FALSE(params.location_id.has_value()) << c.name;
  }
}

TEST(BizPlaygroundParse, AbsentSettingsStayAbsent) {
  absl::StatusOr<schema::SaveAgentTaskRequest> req = schema::ParseSaveAgentTaskRequest(
      json::parse(R"({"paramType": "Text2Image", "batchCount": "no such count", "sdSeed": null,
                      "sdVae": ""})"));
  ASSERT_TRUE(req.ok()) << req.status();
  model::AgentRequestParams params = BuildBasicParams(*req);
  ASSERT_TRUE(ParsePlaygroundTxt2ImageParams(params, *req).ok());
  // A null sdSeed counts as absent and leaves no key, while the empty sdVae counts as present and
  // is kept. The size object is written as {} although the request names none.
  EXPECT_EQ(mongodb::codec::ToJson(*params.playground_params),
            json::parse(R"({"sdVae": "", "sdWidthAndHeight": {}})"));
  EXPECT_EQ(params.batch_count, 4) << "an unknown count keeps the basic one";
}

}  // namespace
}  // namespace kavrel::biz

// Execute-time checks as a table: each case is a stored task and the key the check answers.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "appserver/biz/agent/testing.h"
#include "appserver/biz/agent/util.h"

namespace kavrel::biz {
namespace {

using Check = i18n::ReturnMessageKey (*)(const model::AgentTask&, bool);
using Edit = std::function<void(model::AgentTask&)>;

// Playground parameters that pass every check against the catalogue the fixture stores. Each
// failing case spoils as little of them as it needs, so the key it gets can be traced to that
// change.
model::PlaygroundParams ValidPlayground() {
  model::PlaygroundParams pp;
  pp.sd_checkpoint = "ok";
  pp.sd_lora = {{.id = "l-ok", .weight = 0.5}};
  pp.sd_restore_faces = 0;
  pp.sd_sampling_method = "Eulera";
  pp.sd_sampling_steps = "20";
  pp.sd_width_and_height = {.width = 512, .height = 768};
  pp.sd_cfg_scale = 7;
  pp.sd_denoising_strength = 0.75;
  return pp;
}

// A stored task that passes the check belonging to its agent and type. It fills the fields of all
// the parameter types at once, since a check looks only at what its own type needs.
model::AgentTask ValidTask(std::string_view agent, std::string_view type) {
  model::AgentTask t;
  t.agent_name = std::string(agent);
  t.task_source = "workspase";
  model::AgentRequestParams p;
  p.param_type = std::string(type);
  p.batch_count = 4;
  p.image = "nativefile/upload/a.png";
  p.show_image = "nativefile/upload/a.png";
  p.mask_base64 = "data:image/png;base64,AAAA";
  p.pos_prompt = "a bag";
  p.text_description = "a bag on a table";
  // The accessory check takes -8 and refuses 3, while the model check refuses -8, so one default
  // could not serve both.
  p.location_id = agent == "accessory" ? -8 : 3;
  p.replicate_from_image = "x.png";
  p.replicate_from_unit_id = "u";
  // The category types stay without playground parameters; a PP() edit on one of them would
  // dereference an empty optional.
  if (type == "Text2Image" || type == "Image2Image") p.playground_params = ValidPlayground();
  t.request_params = p;
  return t;
}

// One table row: the check to call, the task to build for it, an optional change to that task and
// the key expected.
struct Case {
  const char* name;
  Check check;
  std::string agent;
  std::string type;
  // May be null, in which case the task is checked exactly as ValidTask built it.
  Edit edit;
  // Passed on as the second argument of the check; false is the openapi situation, where a missing
  // mask is accepted.
  bool need_mask;
  // The empty key means that the check passed. The views point at literals and key constants,
  // which outlive the table.
  std::string_view want;
};

// Relies on ValidTask having set the request parameters; the optional is not tested.
model::AgentRequestParams& P(model::AgentTask& t) { return *t.request_params; }
// Only for tasks of type "Text2Image" or "Image2Image", the two that ValidTask gives playground
// parameters.
model::PlaygroundParams& PP(model::AgentTask& t) { return *t.request_params->playground_params; }

class BizChecksTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = &testing::SetUpStoreAndCatalogue("biz_checks"); }

  void Run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      // Each case gets its own task, so an edit cannot leak into the next row.
      model::AgentTask task = ValidTask(c.agent, c.type);
      if (c.edit) c.edit(task);
      // EXPECT rather than ASSERT, so that one wrong row does not hide the others; the name tells
      // which row failed.
      EXPECT_EQ(c.check(task, c.need_mask), c.want) << c.name;
    }
  }

  // Stores a batch task with these checkpoint and sampler lists and returns its id in the text
  // form that a task's `batch_id` holds.
  std::string AddBatch(std::vector<std::string> checkpoints, std::vector<std::string> samplers) {
    model::AgentBatchTask b;
    b.id = mongo::ObjectId::Generate();
    b.request_params = model::AgentBatchTaskRequestParams{std::move(checkpoints), std::move(samplers)};
    // ASSERT cannot be used here, because it returns without a value and this function returns a
    // string. A failed insert is recorded and the test goes on.
    EXPECT_TRUE(db_->agent_batch_task.InsertOne(mongo::Background(), mongodb::codec::ToBson(b)).ok());
    return b.id.ToHex();
  }

  // Points at the database object that SetUp got by reference; it is not deleted here.
  mongodb::KavrelMongoDB* db_ = nullptr;
};

// Besides one case per missing field, rows with two things missing fix the order of the checks:
// image before mask, and mask before template. Changing that order changes which message a user
// sees first.
TEST_F(BizChecksTest, CategoryChecks) {
  const auto prompt = &ExecuteTaskPromptCheckRequestParams;
  const auto tmpl = &ExecuteTaskTemplateCheckRequestParams;
  const auto command = &ExecuteTaskCommandCheckRequestParams;
  const auto replicate = &ExcuteTaskReplicateCheckRequestParams;
  // The sensitive word has to be stored before the table runs. It is matched as a case-sensitive
  // substring: "aForbiddenb" is refused, "forbidden" passes.
  ASSERT_TRUE(db_->nsfw_word_record.InsertOne(mongo::Background(), mongo::Doc{{"_id", "Forbidden"}}).ok());
  // Unset and empty differ by field. An image, show image or prompt that is set but empty passes,
  // while an empty mask, description or replicate source image is refused like a missing one. For
  // template places, -8 passes for accessory and 0 for model, where -1 and -8 are refused.
  Run({
      {"prompt passes", prompt, "model", "prompt", nullptr, true, ""},
      {"empty image texts pass", prompt, "model", "prompt",
       [](auto& t) { P(t).image = ""; P(t).show_image = ""; }, true, ""},
      {"no image", prompt, "model", "prompt", [](auto& t) { P(t).image.reset(); }, true,
       i18n::kResImageCanNotBeEmpty},
      {"no show image", prompt, "model", "prompt", [](auto& t) { P(t).show_image.reset(); }, true,
       i18n::kResImageCanNotBeEmpty},
      {"image before mask", prompt, "model", "prompt",
       [](auto& t) { P(t).image.reset(); P(t).mask_base64.reset(); }, true,
       i18n::kResImageCanNotBeEmpty},
      {"no mask", prompt, "model", "prompt", [](auto& t) { P(t).mask_base64.reset(); }, true,
       i18n::kResImageMaskCanNotBeEmpty},
      {"empty mask", prompt, "model", "prompt", [](auto& t) { P(t).mask_base64 = ""; }, true,
       i18n::kResImageMaskCanNotBeEmpty},
      {"openapi needs no mask", prompt, "model", "prompt",
       [](auto& t) { P(t).mask_base64.reset(); }, false, ""},
      {"no prompt", prompt, "model", "prompt", [](auto& t) { P(t).pos_prompt.reset(); }, true,
       i18n::kResPromptCanNotBeEmpty},
      {"empty prompt", prompt, "model", "prompt", [](auto& t) { P(t).pos_prompt = ""; }, true, ""},

      {"accessory -8", tmpl, "accessory", "template", nullptr, true, ""},
      {"accessory 3", tmpl, "accessory", "template", [](auto& t) { P(t).location_id = 3; }, true,
       i18n::kResTemplatePlaceIsNeeded},
      {"model 0", tmpl, "model", "template", [](auto& t) { P(t).location_id = 0; }, true, ""},
      {"model -1", tmpl, "model", "template", [](auto& t) { P(t).location_id = -1; }, true,
       i18n::kResTemplatePlaceIsNeeded},
      {"model -8", tmpl, "model", "template", [](auto& t) { P(t).location_id = -8; }, true,
       i18n::kResTemplatePlaceIsNeeded},
      {"no template", tmpl, "product", "template", [](auto& t) { P(t).location_id.reset(); }, true,
       i18n::kResTemplatePlaceIsNeeded},
      {"mask before template", tmpl, "product", "template",
       [](auto& t) { P(t).location_id.reset(); P(t).mask_base64.reset(); }, true,
       i18n::kResImageMaskCanNotBeEmpty},

      {"description passes", command, "toy", "textDescription", nullptr, true, ""},
      {"no description", command, "toy", "textDescription",
       [](auto& t) { P(t).text_description.reset(); }, true, i18n::kResCommandCanNotBeEmpty},
      {"empty description", command, "toy", "textDescription",
       [](auto& t) { P(t).text_description = ""; }, true, i18n::kResCommandCanNotBeEmpty},
      {"stored word inside", command, "toy", "textDescription",
       [](auto& t) { P(t).text_description = "aForbiddenb"; }, true,
       i18n::kResContainsSensitiveWords},
      {"words are case-sensitive", command, "toy", "textDescription",
       [](auto& t) { P(t).text_description = "forbidden"; }, true, ""},

      {"replicate passes", replicate, "model", "replicate", nullptr, true, ""},
      {"no source image", replicate, "model", "replicate",
       [](auto& t) { P(t).replicate_from_image = ""; }, true, i18n::kResReplicatedImageCanNotBeEmpty},
      {"no source unit", replicate, "model", "replicate",
       [](auto& t) { P(t).replicate_from_unit_id.reset(); }, true,
       i18n::kResReplicatedImageCanNotBeEmpty},
  });
}

// Covers tasks without a batch id, where the task's own checkpoint, sampler and steps are checked
// against the catalogue.
TEST_F(BizChecksTest, PlaygroundSingleChecks) {
  const auto t2i = &ExecutePlaygroundTaskText2ImageCheckRequestParams;
  const auto i2i = &ExecutePlaygroundTaskImage2ImageCheckRequestParams;
  // The batch count is valid from 1 to 128, so 0 and 129 sit just outside. Every checkpoint
  // problem, whether missing, unknown, without a value or hidden, answers the same reselect key. A
  // lora gets its reselect key only when hidden, and one hidden entry after a good one is enough;
  // an unknown lora or one without an id is a plain parameter error. The lora is checked before
  // the checkpoint. For image2image the mask is needed only when inpainting is 1 and `need_mask`
  // is true.
  Run({
      {"text2image passes", t2i, "text2image", "Text2Image", nullptr, true, ""},
      {"text2image needs no image or mask", t2i, "text2image", "Text2Image",
       [](auto& t) { P(t).image.reset(); P(t).mask_base64.reset(); PP(t).sd_denoising_strength.reset(); },
       true, ""},
      {"never saved with playground parameters", t2i, "text2image", "Text2Image",
       [](auto& t) { P(t).playground_params.reset(); }, true, i18n::kResParamError},
      {"batch count 0", t2i, "text2image", "Text2Image", [](auto& t) { P(t).batch_count = 0; }, true,
       i18n::kResParamError},
      {"batch count 129", t2i, "text2image", "Text2Image", [](auto& t) { P(t).batch_count = 129; },
       true, i18n::kResParamError},
      {"batch count 1", t2i, "text2image", "Text2Image", [](auto& t) { P(t).batch_count = 1; }, true, ""},
      {"batch count 128", t2i, "text2image", "Text2Image", [](auto& t) { P(t).batch_count = 128; },
       true, ""},
      {"lora without id", t2i, "text2image", "Text2Image",
       [](auto& t) { PP(t).sd_lora = {{.weight = 1}}; }, true, i18n::kResParamError},
      {"unknown lora", t2i, "text2image", "Text2Image",
       [](auto& t) { PP(t).sd_lora = {{.id = "gone"}}; }, true, i18n::kResParamError},
      {"hidden lora", t2i, "text2image", "Text2Image",
       [](auto& t) { PP(t).sd_lora = {{.id = "l-ok"}, {.id = "l-hidden"}}; }, true,
       i18n::kResReselectLora},
      {"hidden lora before hidden checkpoint", t2i, "text2image", "Text2Image",
       [](auto& t) { PP(t).sd_lora = {{.id = "l-hidden"}}; PP(t).sd_checkpoint = "hidden"; }, true,
       i18n::kResReselectLora},
      {"no checkpoint", t2i, "text2image", "Text2Image",
       [](auto& t) { PP(t).sd_checkpoint.reset(); }, true, i18n::kResReselectCheckpoint},
      {"unknown checkpoint", t2i, "text2image", "Text2Image",
       [](auto& t) { PP(t).sd_checkpoint = "gone"; }, true, i18n::kResReselectCheckpoint},
      {"checkpoint without value", t2i, "text2image", "Text2Image",
       [](auto& t) { PP(t).sd_checkpoint = "novalue"; }, true, i18n::kResReselectCheckpoint},
      {"hidden checkpoint", t2i, "text2image", "Text2Image",
       [](auto& t) { PP(t).sd_checkpoint = "hidden"; }, true, i18n::kResReselectCheckpoint},
      {"no restore faces", t2i, "text2image", "Text2Image",
       [](auto& t) { PP(t).sd_restore_faces.reset(); }, true, i18n::kResParamError},
      {"unknown sampler", t2i, "text2image", "Text2Image",
       [](auto& t) { PP(t).sd_sampling_method = "Euler a"; }, true, i18n::kResParamError},
      {"steps not in the catalogue", t2i, "text2image", "Text2Image",
       [](auto& t) { PP(t).sd_sampling_steps = "25"; }, true, i18n::kResParamError},
      {"no height", t2i, "text2image", "Text2Image",
       [](auto& t) { PP(t).sd_width_and_height.height.reset(); }, true, i18n::kResParamError},
      {"no cfg scale", t2i, "text2image", "Text2Image", [](auto& t) { PP(t).sd_cfg_scale.reset(); },
       true, i18n::kResParamError},

      {"image2image passes", i2i, "image2image", "Image2Image", nullptr, true, ""},
      {"image2image needs an image", i2i, "image2image", "Image2Image",
       [](auto& t) { P(t).show_image.reset(); }, true, i18n::kResImageCanNotBeEmpty},
      {"no mask without inpainting", i2i, "image2image", "Image2Image",
       [](auto& t) { P(t).mask_base64.reset(); PP(t).sd_inpaint = 0; }, true, ""},
      {"inpainting needs a mask", i2i, "image2image", "Image2Image",
       [](auto& t) { P(t).mask_base64.reset(); PP(t).sd_inpaint = 1; }, true,
       i18n::kResImageMaskCanNotBeEmpty},
      {"inpainting through openapi", i2i, "image2image", "Image2Image",
       [](auto& t) { P(t).mask_base64.reset(); PP(t).sd_inpaint = 1; }, false, ""},
      {"no denoising strength", i2i, "image2image", "Image2Image",
       [](auto& t) { PP(t).sd_denoising_strength.reset(); }, true, i18n::kResParamError},
  });
}

// A task with a batch id and no checkpoint of its own takes its checkpoints and samplers from the
// stored batch task. These cases cover that lookup and the order of the checks around it.
TEST_F(BizChecksTest, PlaygroundBatchChecks) {
  const auto t2i = &ExecutePlaygroundTaskText2ImageCheckRequestParams;
  // The bad entry comes second here and in `bad_sampler`, so a check that looked only at the first
  // entry of a list would pass and fail the test.
  const std::string hidden_ckpt = AddBatch({"ok", "hidden"}, {"Eulera"});
  const std::string empty = AddBatch({}, {});
  const std::string bad_sampler = AddBatch({"ok"}, {"Eulera", "nope"});
  // Builds an edit that ties the task to a batch. `more` is optional and its default is an empty
  // function.
  auto batch = [](std::string id, Edit more = nullptr) -> Edit {
    // Captures by copy, because the returned edit runs later, inside Run, when the parameters of
    // `batch` no longer exist.
    return [id, more](model::AgentTask& t) {
      t.batch_id = id;
      // Own values have to go, or the task would be checked as a single one and the lists never
      // read.
      PP(t).sd_checkpoint.reset();
      PP(t).sd_sampling_method.reset();
      // Runs last, so that a case can put back a value cleared above, as the "own sampler without
      // own checkpoint" row does.
      if (more) more(t);
    };
  };
  // The order is the reverse of the single check: a hidden listed checkpoint is reported before a
  // hidden lora. A batch id with no stored batch task answers kResFail, not a parameter error. In
  // the last row the task keeps its own checkpoint "ok", so it passes although its batch lists a
  // hidden one.
  Run({
      {"empty lists pass", t2i, "text2image", "Text2Image", batch(empty), true, ""},
      {"hidden listed checkpoint before hidden lora", t2i, "text2image", "Text2Image",
       batch(hidden_ckpt, [](auto& t) { PP(t).sd_lora = {{.id = "l-hidden"}}; }), true,
       i18n::kResReselectCheckpoint},
      {"unknown listed sampler", t2i, "text2image", "Text2Image", batch(bad_sampler), true,
       i18n::kResParamError},
      {"own sampler without own checkpoint", t2i, "text2image", "Text2Image",
       batch(empty, [](auto& t) { PP(t).sd_sampling_method = "Eulera"; }), true,
       i18n::kResReselectCheckpoint},
      {"missing batch task", t2i, "text2image", "Text2Image",
       batch(mongo::ObjectId::Generate().ToHex()), true, i18n::kResFail},
      {"hidden lora with good lists", t2i, "text2image", "Text2Image",
       batch(empty, [](auto& t) { PP(t).sd_lora = {{.id = "l-hidden"}}; }), true,
       i18n::kResReselectLora},
      {"batch count", t2i, "text2image", "Text2Image",
       batch(empty, [](auto& t) { P(t).batch_count = 0; }), true, i18n::kResParamError},
      {"own checkpoint: the single check", t2i, "text2image", "Text2Image",
       [&](auto& t) { t.batch_id = hidden_ckpt; }, true, ""},
  });
}

// Needs no store, so it runs without the fixture.
TEST(BizCheckKeyToCode, ResFailIs2001AndOtherKeys2002) {
  EXPECT_EQ(CheckKeyToCode(i18n::kResFail), codes::ResFail);
  // The extra parentheses keep the macro from splitting the braced value at its comma.
  EXPECT_EQ(CheckKeyToCode(i18n::kResReselectLora),
            (codes::ResultCodeEnum{"2002", i18n::kResReselectLora}));
}

}  // namespace
}  // namespace kavrel::biz

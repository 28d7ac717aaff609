// Test support of the preprocess (tests only): the stand-ins a build talks to, the catalogue
// documents the builders read, executions seeded in "PreProcess", and golden payloads.
//
//   Env& env = preprocess::testing::SetUp("builders");
//   ASSERT_TRUE(preprocess::testing::SeedCatalogue().ok());
//   auto run = preprocess::testing::SeedPreprocessRun("model", params).value();
//   ASSERT_TRUE(NewProcessor(run.execution).Process(Context::Background()).ok());
//   preprocess::testing::ExpectGolden("prompt", preprocess::testing::StoredResult(run.execution.id).value());
//
// Goldens live in testdata/<name>.json beside the tests and are compared as parsed JSON, with the
// pictures replaced by the names given to Placeholders. KAVREL_UPDATE_GOLDEN=1 rewrites them.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "appserver/pkg/agent/executor/preprocess/outside.h"
#include "appserver/pkg/agent/executor/testing/world.h"
#include "appserver/pkg/mongodb/model/tasks.h"
#include "nlohmann/json.hpp"
#include "standins/rewrite/rewrite_standin.h"
#include "standins/webui/webui_standin.h"

namespace kavrel::preprocess::testing {

struct Env {
  executor::testing::World* world = nullptr;
  standins::webui::WebuiStandin* webui = nullptr;
  standins::rewrite::RewriteStandin* rewrite = nullptr;
};

// The world of executor::testing (file store, fresh database) plus the web UI and rewrite
// stand-ins (started once per process and reset to their normal mode), the playground catalogue
// over the new configuration, the rewrite client, the switches and the outside components
// (a translator that knows a few sentences; no classifier). `crop` sets `image.cropTo8`.
Env& SetUp(std::string_view prefix, bool crop = false);

// A translator answering from a table; unknown texts have no translation.
class TableTranslator : public DescriptionTranslator {
 public:
  explicit TableTranslator(std::map<std::string, std::string> table) : table_(std::move(table)) {}
  absl::StatusOr<std::optional<std::string>> Translate(std::string_view text,
                                                       const ContextPtr& ctx) override;

 private:
  std::map<std::string, std::string> table_;
};

// Stores `bytes` in the file store under "nativefile/upload/<name>" and answers that path.
std::string PutPicture(const std::string& name, const std::string& bytes);

// A PNG of w x h pixels; with `alpha` its left half is transparent (a painted mask).
std::string Picture(int w, int h, unsigned seed, bool alpha = false);
std::string DataUrl(const std::string& png);

// Templates 101 (scene), 201 (the "prompt" template of agents model and mannequin), 301 (the
// "replicate" template of mannequin); fashion model 7 (female, asian); tags 11 ("red dress"),
// 12 ("smiling"), 13 (denoise params {"denoising_strength": 0.35}).
absl::Status SeedCatalogue();

// A task of `agent` with an execution in "PreProcess" carrying `params` and `units` units in
// "PreProcess" with their power reserved.
absl::StatusOr<executor::testing::SeededRun> SeedPreprocessRun(const std::string& agent,
                                                               const model::AgentRequestParams& params,
                                                               int units = 2);

// {"payload": the stored web UI request, "webuiInferenceOptions": the stored options} of an
// execution, read back from the file store and the execution document.
absl::StatusOr<nlohmann::json> StoredResult(const mongo::ObjectId& execution_id);

// `value` with every text equal to a key of `names` replaced by "<" + name + ">".
nlohmann::json Placeholders(nlohmann::json value, const std::map<std::string, std::string>& names);

// Compares with testdata/<name>.json (or rewrites it with KAVREL_UPDATE_GOLDEN=1).
void ExpectGolden(const std::string& name, const nlohmann::json& actual);

}  // namespace kavrel::preprocess::testing

// demo_run: starts one text-to-image run in the local system, the way `web` does when a user runs
// a playground task, and waits for its images. It needs the local system of scripts/run.sh (the
// MongoDB stand-in, the file store, the GPU service stand-in, `scheduler`, `broker`, `sidecar`
// and the web UI stand-in); scripts/demo-run.sh runs it with the local run's settings.
//
//   demo_run -images 2 -prompt "a red dress on a hanger" -wait 120
//
// It creates a task for the local edition's user (`web.auth.uid`), gives that user power when the
// balance is short, runs the task (the execution, its units and their power reservations, and the
// preprocess task, in one transaction), then polls the units until each is "Success" or "Failed"
// and prints their images, read back from the file store. Exit status 0 when every unit succeeded.
#include <gflags/gflags.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "absl/time/time.h"
#include "appserver/cmd/web/init/init.h"
#include "appserver/pkg/agent/agent_task_service.h"
#include "appserver/pkg/configs/settings.h"
#include "appserver/pkg/httpclient/httpclient.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/codec/time.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/mongodb/model/accounts.h"
#include "appserver/pkg/power/power.h"
#include "appserver/pkg/power/pricing.h"
#include "appserver/pkg/tools/tools.h"

DEFINE_int32(images, 2, "how many images the run makes");
DEFINE_string(prompt, "a glass perfume bottle on a marble table, soft light", "the positive prompt");
DEFINE_string(checkpoint, "realisticVisionV51_v51VAE.safetensors", "the checkpoint (a GPU service entry)");
DEFINE_int32(wait, 120, "seconds to wait for the images; 0 returns after starting the run");

namespace {

using namespace kavrel;
using mongo::Doc;
using mongodb::codec::Time;

int Fail(const std::string& what) {
  std::fprintf(stderr, "demo_run: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  gflags::SetUsageMessage("starts one text-to-image run in the local system and waits for its images");
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  const configs::Settings& settings = init::InitProcess(init::Program::kScheduler);
  init::InitStartup(settings);

  std::string uid = settings.web.auth.uid;
  if (uid.empty()) uid = configs::WebAuthSettings::kDefaultUid;
  const mongo::ObjectId user_id = mongo::ObjectId::FromHex(uid).value_or(mongo::ObjectId());
  mongodb::KavrelMongoDB& db = mongodb::MainDB();
  (void)db.merchant_record.UpdateOne(
      mongo::Background(), Doc{{"_id", user_id}},
      Doc{{"$setOnInsert", Doc{{"allowNsfw", false}, {"createTime", Time::Now()}}}}, {.upsert = true});

  model::AgentRequestParams params;
  params.param_type = "Text2Image";
  params.batch_count = FLAGS_images;
  params.pos_prompt = FLAGS_prompt;
  params.neg_prompt = "lowres, blurry";
  model::PlaygroundParams pg;
  pg.sd_checkpoint = FLAGS_checkpoint;
  pg.sd_vae = "Automatic";
  pg.sd_sampling_method = "Eulera";
  pg.sd_sampling_steps = "20";
  pg.sd_width_and_height = {.width = 512, .height = 512};
  pg.sd_cfg_scale = 7;
  pg.sd_seed = -1;
  params.playground_params = pg;

  const int64_t needed = power::CalculatePower(params) * FLAGS_images;
  absl::StatusOr<int64_t> balance =
      power::UserPowerService().GetGetActiveUserPowerAmount(mongo::Background(), uid);
  if (!balance.ok() || *balance < needed) {
    model::UserPowerPackage package;
    package.id = mongo::ObjectId::Generate();
    package.user_id = uid;
    package.description = "local demo";
    package.amount = package.balance = std::max<int64_t>(1000, needed);
    package.effective_time = Time::Now().Add(-absl::Minutes(1));
    package.expired_time = Time::Now().Add(absl::Hours(24 * 30));
    package.create_time = package.update_time = Time::Now();
    if (auto s = db.user_power_package.InsertOne(mongo::Background(), mongodb::codec::ToBson(package)); !s.ok()) {
      return Fail("cannot give the user power: " + s.status().ToString());
    }
  }

  absl::StatusOr<agent::CreateTaskResult> task = agent::AgentTaskService().CreateTask(
      mongo::Background(), {.params = params,
                            .uid = uid,
                            .task_prefix = "demo",
                            .agent_name = "text2image",
                            .agent_version = "v1.0",
                            .source = "workspase"});
  if (!task.ok()) return Fail("cannot create the task: " + task.status().ToString());
  absl::StatusOr<agent::RunTaskResult> run = agent::AgentTaskService().RunTask(
      mongo::Background(), {.task_id = task->task_id,
                            .agent_name = "text2image",
                            .agent_version = "v1.0",
                            .source = "workspase",
                            .next_status = "PreProcess"});
  if (!run.ok()) return Fail("cannot run the task: " + run.status().ToString());
  std::printf("task %s, execution %s: %d image(s) requested\n", task->task_id.c_str(),
              run->execution_id.c_str(), FLAGS_images);
  if (FLAGS_wait <= 0) return 0;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(FLAGS_wait);
  std::string last;
  while (true) {
    absl::StatusOr<std::vector<model::AgentTaskExecutionUnit>> units =
        agent::AgentTaskService().GetTaskExecutionUnits(mongo::Background(), run->execution_id);
    if (!units.ok()) return Fail("cannot read the units: " + units.status().ToString());
    int done = 0, succeeded = 0;
    std::string states;
    for (const auto& u : *units) {
      states += " " + u.status;
      if (u.status == "Success" || u.status == "Failed") ++done;
      if (u.status == "Success") ++succeeded;
    }
    if (states != last) {
      std::printf("units:%s\n", states.c_str());
      last = states;
    }
    if (done == static_cast<int>(units->size()) && !units->empty()) {
      for (const auto& u : *units) {
        for (const auto& r : u.results) {
          absl::StatusOr<httpclient::Response> got = httpclient::Get(tools::AddCdnPrefix(r.final_image));
          std::printf("unit %ld: %s (%s)\n", static_cast<long>(u.idx), r.final_image.c_str(),
                      got.ok() && got->status == 200
                          ? (std::to_string(got->body.size()) + " bytes in the file store").c_str()
                          : "not readable");
        }
        if (u.status == "Failed") std::printf("unit %ld failed: %s\n", static_cast<long>(u.idx), u.error_msg.c_str());
      }
      return succeeded == done ? 0 : 1;
    }
    if (std::chrono::steady_clock::now() > deadline) return Fail("the run did not finish in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

// The documents a fresh local system needs before its first request: the fixed user with power,
// the "Free" plan, the special prompt templates every category's preprocess asks for, one scene
// template, a tag and a fashion model. Everything has a fixed id and is written with an upsert, so
// a seed can be repeated at any time.
#include <chrono>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "appserver/pkg/mongodb/driver/collection.h"
#include "appserver/pkg/mongodb/driver/doc.h"
#include "appserver/pkg/mongodb/driver/pool.h"
#include "standins/system/local_system.h"

namespace standins::system {
namespace {

using kavrel::mongo::Array;
using kavrel::mongo::Background;
using kavrel::mongo::Collection;
using kavrel::mongo::Doc;
using kavrel::mongo::ObjectId;
using Clock = std::chrono::system_clock;

constexpr char kPowerPackageId[] = "64674672e2557c553803d5a0";

// The checkpoints the GPU service stand-in lists (its default entries); the playground offers
// them by these names.
const std::vector<std::string>& Checkpoints() {
  static const auto* names =
      new std::vector<std::string>{"realisticVisionV51_v51VAE.safetensors",
                                   "majicmixRealistic_v7.safetensors", "dreamshaper_8.safetensors"};
  return *names;
}

Clock::time_point Date(int year) {
  // Days from 1970-01-01 to January 1st of `year` (proleptic Gregorian).
  const int y = year - 1;
  const int64_t days =
      365LL * (year - 1970) + (y / 4 - 1969 / 4) - (y / 100 - 1969 / 100) + (y / 400 - 1969 / 400);
  return Clock::time_point(std::chrono::hours(24 * days));
}

absl::Status Upsert(const Collection& c, const Doc& filter, const Doc& doc) {
  absl::StatusOr<kavrel::mongo::UpdateResult> r =
      c.ReplaceOne(Background(), filter, doc, {.upsert = true});
  return r.ok() ? absl::OkStatus() : r.status();
}

// The web UI request values of a template; the preprocess lays the task's own values over them.
Doc TemplateParameters(const std::string& prompt) {
  return Doc{{"prompt", prompt}, {"negative_prompt", "lowres, blurry, watermark"},
             {"steps", 20},      {"sampler_name", "Euler a"},
             {"cfg_scale", 7.0}, {"denoising_strength", 0.75}};
}

Doc Template(int64_t id, const std::string& name, const std::string& type,
             const std::string& agent_name, Clock::time_point now) {
  Doc doc{
      {"_id", id},
      {"name", name},
      {"image", ""},
      {"agentVersion", "v1.0"},
      {"parameters", TemplateParameters(type.empty() ? "product photo, ${tags}, studio background"
                                                     : "product photo, professional lighting")},
      {"type", type},
      {"isDeleted", 0},
      {"createTime", now},
      {"updateTime", now}};
  if (!agent_name.empty()) doc.AppendUtf8("agentName", agent_name);
  return doc;
}

}  // namespace

absl::StatusOr<SeedSummary> Seed(const std::string& mongodb_uri, const std::string& db_name) {
  absl::StatusOr<std::unique_ptr<kavrel::mongo::Pool>> pool =
      kavrel::mongo::Pool::Create({.uri = mongodb_uri,
                                   .connect_timeout = std::chrono::seconds(5),
                                   .server_selection_timeout = std::chrono::seconds(10),
                                   .app_name = "local_system seed"});
  if (!pool.ok()) return pool.status();
  kavrel::mongo::Database db = (*pool)->GetDatabase(db_name);
  const auto now = Clock::now();

  absl::StatusOr<ObjectId> user = ObjectId::FromHex(kFixedUserId);
  absl::StatusOr<ObjectId> package = ObjectId::FromHex(kPowerPackageId);
  if (!user.ok() || !package.ok()) return absl::InternalError("bad built-in id");

  // The user, as the profile and the NSFW switch read it.
  absl::Status s = Upsert(db.GetCollection("merchant"), Doc{{"_id", *user}},
                          Doc{{"_id", *user},
                              {"phoneNumber", kFixedUserPhoneNumber},
                              {"allowNsfw", false},
                              {"createTime", now},
                              {"updateTime", now}});
  if (!s.ok()) return s;
  s = Upsert(db.GetCollection("user_power_package"), Doc{{"_id", *package}},
             Doc{{"_id", *package},
                 {"userId", kFixedUserId},
                 {"description", "local system"},
                 {"amount", kSeedPowerBalance},
                 {"balance", kSeedPowerBalance},
                 {"effectiveTime", Date(2020)},
                 {"expiredTime", Date(2100)},
                 {"createTime", now},
                 {"updateTime", now}});
  if (!s.ok()) return s;

  // The plan of a user without a subscription; its values are the programs' own fallbacks.
  s = Upsert(
      db.GetCollection("plan"), Doc{{"_id", "Free"}},
      Doc{{"_id", "Free"},
          {"level", "Free"},
          {"name", "Free"},
          {"benefits", Array{Doc{{"type", "ExecutionLimitation"}, {"data", Doc{{"limit", 20}}}}}},
          {"isDeleted", false},
          {"isDefault", true},
          {"isExtraPurchasable", false},
          {"createTime", now},
          {"updateTime", now}});
  if (!s.ok()) return s;

  const Collection templates = db.GetCollection("templates");
  // The scene template a "template" task names, and the accessory's own (id -8, which its
  // execute check requires).
  struct TemplateRow {
    int64_t id;
    const char* name;
    const char* type;
    const char* agent;
  };
  const TemplateRow rows[] = {
      {1, "Marble table", "", ""},
      {2, "Beach at noon", "", ""},
      {-8, "Accessory", "default", "accessory"},
      // The prompt and text-description builders of every category start from its special
      // "prompt" template (the replicate category's own runs too), the replicate builders from
      // a "replicate" one.
      {101, "Model prompt", "prompt", "model"},
      {102, "Mannequin prompt", "prompt", "mannequin"},
      {103, "Children prompt", "prompt", "children"},
      {104, "Product prompt", "prompt", "product"},
      {105, "Toy prompt", "prompt", "toy"},
      {106, "Accessory prompt", "prompt", "accessory"},
      {107, "Replicate prompt", "prompt", "replicate"},
      {111, "Model replicate", "replicate", "model"},
      {112, "Mannequin replicate", "replicate", "mannequin"},
      {113, "Children replicate", "replicate", "children"},
  };
  for (const TemplateRow& row : rows) {
    s = Upsert(templates, Doc{{"_id", row.id}},
               Template(row.id, row.name, row.type, row.agent, now));
    if (!s.ok()) return s;
  }

  s = Upsert(db.GetCollection("tags"), Doc{{"_id", int64_t{1}}},
             Doc{{"_id", int64_t{1}},
                 {"name", "Soft light"},
                 {"prompt", "soft light"},
                 {"rules", Array{Doc{{"type", "replaceTag"}, {"value", "soft light"}}}},
                 {"agentVersion", "v1.0"}});
  if (!s.ok()) return s;
  s = Upsert(db.GetCollection("tags"), Doc{{"_id", int64_t{2}}},
             Doc{{"_id", int64_t{2}},
                 {"name", "Keep details"},
                 {"params", Doc{{"denoising_strength", 0.5}}},
                 {"agentVersion", "v1.0"}});
  if (!s.ok()) return s;
  s = Upsert(db.GetCollection("models"), Doc{{"_id", int64_t{1}}},
             Doc{{"_id", int64_t{1}},
                 {"image", ""},
                 {"ethnicity", "east asian"},
                 {"gender", "female"},
                 {"useBra", false},
                 {"checkpoint", ""},
                 {"vae", ""},
                 {"agentVersion", "v1.0"}});
  if (!s.ok()) return s;

  SeedSummary summary;
  summary.user_id = kFixedUserId;
  summary.power_balance = kSeedPowerBalance;
  summary.power_package_id = kPowerPackageId;
  summary.checkpoints = Checkpoints();
  summary.template_id = 1;
  summary.tag_id = 1;
  summary.fashion_model_id = 1;
  return summary;
}

}  // namespace standins::system

/*
 * Fills a web UI request body from a stored location and looks such locations up in the database.
 * A location first writes its plain parameters into the payload, then adds its script entries,
 * which share one object under a single key. The payload remembers whether that object came from
 * its own builder, and this decides between adding to it and replacing it.
 */
#include "appserver/pkg/template/template.h"

#include "appserver/internal/log/log.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/mongodb/model/words.h"

namespace kavrel::tmpl {
namespace {

constexpr const char* kScriptsKey = "alwayson_scripts";

nlohmann::json ToJsonList(const std::vector<ValueMap>& maps) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& m : maps) out.push_back(mongodb::codec::ToJson(m));
  return out;
}

}  // namespace

void WebuiPayload::SetAlwaysonScript(std::string_view name, nlohmann::json args) {
  nlohmann::json entry = {{"args", std::move(args)}};
  auto it = body.find(kScriptsKey);
  // Entries are added only to an object built here. A value that came in through Set is replaced
  // whole, even if it is an object.
  if (scripts_made_by_builder && it != body.end() && it->is_object()) {
    (*it)[std::string(name)] = std::move(entry);
    return;
  }
  body[kScriptsKey] = nlohmann::json::object({{std::string(name), std::move(entry)}});
  scripts_made_by_builder = true;
}

void WebuiPayload::Set(const std::string& key, nlohmann::json value) {
  body[key] = std::move(value);
  // A raw value for the scripts key ends the builder's ownership, so the next SetAlwaysonScript
  // starts a new object.
  if (key == kScriptsKey) scripts_made_by_builder = false;
}

// Basic parameters must come first: if they contain the scripts key, setting it later would wipe
// out the script entries.
void Location::PopulateAllParames(WebuiPayload& payload) const {
  PopulateBasicParams(payload);
  PopulateControlnetParams(payload);
  PopulateControlnetImageParams(payload);
}

void Location::PopulateBasicParams(WebuiPayload& payload) const {
  for (const auto& [key, value] : parameters) payload.Set(key, value.ToJson());
}

void Location::PopulateControlnetParams(WebuiPayload& payload) const {
  if (!ctl_net_args || !ctl_net_args->args) return;
  payload.SetAlwaysonScript("controlnet", ToJsonList(*ctl_net_args->args));
}

void Location::PopulateControlnetImageParams(WebuiPayload& payload) const {
  // Any length other than five, including none, leaves the payload without this script.
  if (ctl_net_image.size() != 5) return;
  payload.SetAlwaysonScript("choosecontrolnetimage", ctl_net_image);
}

absl::StatusOr<Location> LocationServiceImpl::GetLocationById(mongo::Ctx ctx, int64_t id,
                                                              bool with_deleted) const {
  mongo::Doc filter{{"_id", id}};
  if (!with_deleted) filter.AppendInt32("isDeleted", 0);
  auto found = mongodb::FindOneAs<Location>(ctx, mongodb::MainDB().locations, filter);
  if (!found.ok()) log::Errorf("query Locations err, filter:%v, err:%v", filter, found.status());
  return found;
}

std::optional<Location> LocationServiceImpl::GetSpecialTemplateIdByAgentAndVersionAndType(
    mongo::Ctx ctx, const std::string& agent_name, const std::string& agent_version,
    const std::string& template_type) const {
  const std::string version =
      agent_version.empty() ? std::string(model::kDefaultAgentVersion) : agent_version;
  mongo::Doc filter{{"agentName", agent_name}, {"type", template_type}, {"agentVersion", version}};
  // The filter does not look at isDeleted, so a deleted location can be returned too.
  auto found = mongodb::FindOneAs<Location>(ctx, mongodb::MainDB().locations, filter);
  if (found.ok()) return *std::move(found);
  // A missing document and a failed query both end up as nullopt; only the log tells them apart.
  log::Errorf("find templateId by agentName failed: err:%v, agentName:%v, type:%v", found.status(),
              agent_name, template_type);
  return std::nullopt;
}

const LocationServiceImpl& LocationService() {
  static const LocationServiceImpl service;
  return service;
}

}  // namespace kavrel::tmpl

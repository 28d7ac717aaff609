// Scene templates (collection "templates", read only): stored recipes for the web UI -- request
// parameters, ControlNet unit arguments and, for some, five images for the web UI script
// "choosecontrolnetimage" -- and their merge into a web UI request payload.
//
//   KAVREL_ASSIGN_OR_RETURN(Location loc, LocationService().GetLocationById(id, true));
//   WebuiPayload payload;
//   payload.body["steps"] = 20;
//   loc.PopulateAllParames(payload);
//
// Thread-safety: the service holds no state; a Location and a WebuiPayload are plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/driver/ctx.h"
#include "nlohmann/json.hpp"

namespace kavrel::tmpl {

using mongodb::codec::Time;
using mongodb::codec::ValueMap;

// A web UI request payload under construction: a JSON object, and whether its
// "alwayson_scripts" entry is a script table the payload builders made. Script entries are added
// to such a table; a value from anywhere else under that key (for instance one copied from a
// template's stored parameters) is replaced by a new table instead.
struct WebuiPayload {
  nlohmann::json body = nlohmann::json::object();
  bool scripts_made_by_builder = false;

  // Writes body["alwayson_scripts"][name] = {"args": args} by the rule above.
  void SetAlwaysonScript(std::string_view name, nlohmann::json args);
  // Writes one top-level value; writing "alwayson_scripts" this way makes it a foreign table.
  void Set(const std::string& key, nlohmann::json value);
};

// ControlNet unit arguments: one map per unit, in the web UI's own form. Absent (or null) `args`
// means the template has no ControlNet arguments; an empty list counts as present.
struct CtlNetArgs {
  std::optional<std::vector<ValueMap>> args;
};
constexpr auto CodecFields(const CtlNetArgs*) {
  using namespace mongodb::codec;
  return std::make_tuple(F("args", &CtlNetArgs::args, kOmitEmpty));
}

// `location`: one scene template.
struct Location {
  int64_t id = 0;
  std::string name;
  std::string image;
  std::optional<std::string> agent_name;
  std::string agent_version;
  std::optional<CtlNetArgs> ctl_net_args;
  ValueMap parameters;
  std::vector<std::string> ctl_net_image;  // used only when it holds exactly 5
  std::string type;                        // "default", "prompt", "replicate"
  Time create_time;
  Time update_time;

  // PopulateBasicParams, PopulateControlnetParams, PopulateControlnetImageParams, in this order.
  void PopulateAllParames(WebuiPayload& payload) const;
  // Every parameter replaces the payload's value under its key.
  void PopulateBasicParams(WebuiPayload& payload) const;
  // "alwayson_scripts"."controlnet" = {"args": the template's units}, when it has ControlNet args.
  void PopulateControlnetParams(WebuiPayload& payload) const;
  // "alwayson_scripts"."choosecontrolnetimage" = {"args": the 5 images}, only with exactly 5.
  void PopulateControlnetImageParams(WebuiPayload& payload) const;
};
constexpr auto CodecFields(const Location*) {
  using namespace mongodb::codec;
  using L = Location;
  constexpr uint32_t o = kOmitEmpty;
  return std::make_tuple(F("_id", &L::id, o), F("name", &L::name, o), F("image", &L::image, o),
                         F("agentName", &L::agent_name, o), F("agentVersion", &L::agent_version, o),
                         F("ctlNetArgs", &L::ctl_net_args, o), F("parameters", &L::parameters, o),
                         F("ctlNetImage", &L::ctl_net_image, o), F("type", &L::type, o),
                         F("createTime", &L::create_time, o), F("updateTime", &L::update_time, o));
}

// Special template types.
inline constexpr std::string_view kTemplateTypeDefault = "default";
inline constexpr std::string_view kTemplateTypePrompt = "prompt";
inline constexpr std::string_view kTemplateTypeReplicate = "replicate";

// `locationService`.
class LocationServiceImpl {
 public:
  // The template with that id; without `with_deleted` it must also have isDeleted == 0 (the
  // number). A NotFound error when none; failures are logged.
  absl::StatusOr<Location> GetLocationById(mongo::Ctx ctx, int64_t id, bool with_deleted) const;
  // The template of an agent, version ("" counts as "v1.0") and type; nullopt when none or the
  // query fails (logged).
  std::optional<Location> GetSpecialTemplateIdByAgentAndVersionAndType(
      mongo::Ctx ctx, const std::string& agent_name, const std::string& agent_version,
      const std::string& template_type) const;
};

const LocationServiceImpl& LocationService();

}  // namespace kavrel::tmpl

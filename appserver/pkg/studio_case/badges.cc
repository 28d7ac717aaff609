// The showcase badge (`badegService`).
#include <array>

#include "appserver/internal/log/log.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/mongodb/model/words.h"
#include "appserver/pkg/studio_case/studio_case.h"

namespace kavrel::studio_case {
namespace {

using mongo::Doc;
using mongodb::codec::Time;
namespace an = model::agent_name;

// The list decides which names may become part of a field path in `user_badge`. Its size is
// written out: raising it without adding a name would leave an empty entry, and the empty name
// would then count as known.
constexpr std::array<std::string_view, 9> kAgentNames = {
    an::kModel,   an::kMannequin,  an::kChildren,   an::kProduct,    an::kToy,
    an::kAccessory, an::kReplicate, an::kText2Image, an::kImage2Image};

absl::Status UnknownAgent(std::string_view agent_name) {
  return absl::InvalidArgumentError("unknown agent name: " + std::string(agent_name));
}

// "showcaseLastViewTime.<agent name>"; only for a known name.
std::string ViewTimeKey(std::string_view agent_name) {
  // The store reads the dot as a step into a nested document, so each agent has its own entry
  // under `showcaseLastViewTime`. A name with a dot of its own would address a different path,
  // hence the check before this is called.
  return "showcaseLastViewTime." + std::string(agent_name);
}

}  // namespace

// The comparison is exact, including letter case.
bool IsKnownAgentName(std::string_view agent_name) {
  for (std::string_view n : kAgentNames) {
    if (n == agent_name) return true;
  }
  return false;
}

// Records now as the moment the user last viewed this agent's showcase; the entries of other
// agents are left as they are.
absl::Status BadegServiceImpl::UpdateViewTime(mongo::Ctx ctx, std::string_view uid,
                                              std::string_view agent_name) const {
  if (!IsKnownAgentName(agent_name)) return UnknownAgent(agent_name);
  Doc set;
  // `_id` cannot be changed in a stored document; setting it passes only because it equals the
  // value in the filter.
  set.AppendUtf8("_id", uid);
  set.AppendDateTimeMs(ViewTimeKey(agent_name), Time::Now().UnixMillis());
  Doc update{{"$set", set}};
  // The upsert creates the user's badge document on the first view, so nothing has to prepare it.
  absl::StatusOr<mongo::UpdateResult> r = mongodb::MainDB().user_badge.UpdateOne(
      ctx, Doc{{"_id", std::string(uid)}}, update, {.upsert = true});
  if (!r.ok()) {
    log::Errorf("update user last view time failed, uid:%v , update:%v , err:%v", uid, update,
                r.status());
    return r.status();
  }
  return absl::OkStatus();
}

// An empty result means never viewed, either because the user has no badge document or because it
// has no entry for this agent. An error is kept for unknown names and failed queries.
absl::StatusOr<std::optional<Time>> BadegServiceImpl::GetLastViewTime(
    mongo::Ctx ctx, std::string_view uid, std::string_view agent_name) const {
  if (!IsKnownAgentName(agent_name)) return UnknownAgent(agent_name);
  Doc projection;
  // Only this agent's entry is fetched, so the map read below holds no other agent's time.
  projection.AppendInt32(ViewTimeKey(agent_name), 1);
  absl::StatusOr<model::UserBadge> badge = mongodb::FindOneAs<model::UserBadge>(
      ctx, mongodb::MainDB().user_badge, Doc{{"_id", std::string(uid)}},
      {.projection = projection});
  // A missing document also arrives as a failed status, so this test must come before the general
  // one or a first visit would be logged and returned as an error.
  if (mongodb::IsNoDocuments(badge.status())) return std::nullopt;
  if (!badge.ok()) {
    log::Errorf("query user last view time failed, uid:%v, agentName:%v, err:%v", uid, agent_name,
                badge.status());
    return badge.status();
  }
  auto it = badge->showcase_last_view_time.find(std::string(agent_name));
  if (it == badge->showcase_last_view_time.end()) return std::nullopt;
  return it->second;
}

// The name is only a value in the filter here, not part of a field path, so it is not checked
// against the list; a name without a badge gives an empty result.
absl::StatusOr<std::optional<Time>> BadegServiceImpl::GetShowcaseUpdateTime(
    mongo::Ctx ctx, std::string_view agent_name) const {
  absl::StatusOr<model::ShowcaseBadge> badge = mongodb::FindOneAs<model::ShowcaseBadge>(
      ctx, mongodb::MainDB().showcase_badge,
      Doc{{model::kShowcaseBadgeAgentNameKey, std::string(agent_name)}});
  if (mongodb::IsNoDocuments(badge.status())) return std::nullopt;
  if (!badge.ok()) {
    log::Errorf("query showcase update time failed, agentName:%v, err:%v", agent_name,
                badge.status());
    return badge.status();
  }
  return badge->update_time;
}

const BadegServiceImpl& BadegService() {
  // Built on the first call, which the language makes thread-safe, and shared by all callers
  // afterwards.
  static const BadegServiceImpl service;
  return service;
}

}  // namespace kavrel::studio_case

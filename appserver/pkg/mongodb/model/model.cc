/*
 * Decides the first segmentation statuses for an agent, the statuses a transition may start from,
 * the splits of a batch and the state of a stored segmentation. AllowedFrom and AppendFromFilter
 * read the same Transition and must agree: one tests a status in memory, the other puts the same
 * condition into a query. The functions keep no state; AppendFromFilter changes the filter it is
 * given.
 */
#include <algorithm>

#include "appserver/pkg/mongodb/model/accounts.h"
#include "appserver/pkg/mongodb/model/records.h"
#include "appserver/pkg/mongodb/model/tasks.h"
#include "appserver/pkg/mongodb/model/words.h"

namespace kavrel::model {

std::string_view InitialSegmentStatus(std::string_view agent_name) {
  namespace a = agent_name;
  for (std::string_view pending : {a::kModel, a::kMannequin, a::kChildren, a::kAccessory,
                                   a::kReplicate}) {
    if (agent_name == pending) return segment_status::kPending;
  }
  return segment_status::kClosed;
}

std::string_view InitialSegmentBodyStatus(std::string_view agent_name) {
  // The parameter has the same name as the namespace. A name before :: is looked up among
  // namespaces and types, so the two do not clash.
  if (agent_name == agent_name::kProduct || agent_name == agent_name::kToy) {
    return segment_status::kPending;
  }
  return segment_status::kClosed;
}

bool Transition::AllowedFrom(std::string_view status) const {
  // No listed states means that the transition may start from anywhere.
  if (from_count == 0) return true;
  const auto states = from();
  return std::find(states.begin(), states.end(), status) != states.end();
}

void AppendFromFilter(mongo::Doc& filter, std::string_view key, const Transition& t) {
  const auto states = t.from();
  // Adds no condition, in line with AllowedFrom returning true for an empty list.
  if (states.empty()) return;
  if (states.size() == 1) {
    filter.AppendUtf8(key, states[0]);
    return;
  }
  filter.AppendDocument(key, mongo::Doc{{"$in", mongo::Array::Of(states)}});
}

std::vector<AgentBatchTaskSplitParam> MakeSplitParams(
    const std::vector<std::string>& checkpoints, const std::vector<std::string>& samplers,
    const std::vector<std::string>& prompt_variants) {
  std::vector<AgentBatchTaskSplitParam> out;
  if (checkpoints.empty() || samplers.empty() || prompt_variants.empty()) return out;
  out.reserve(checkpoints.size() * samplers.size() * prompt_variants.size());
  for (const std::string& checkpoint : checkpoints) {
    for (const std::string& sampler : samplers) {
      for (const std::string& prompt : prompt_variants) {
        AgentBatchTaskSplitParam split;
        split.sd_checkpoint = checkpoint;
        split.sd_sampling_method = sampler;
        split.pos_prompt = prompt;
        split.status = std::string(split_status::kInit);
        out.push_back(std::move(split));
      }
    }
  }
  return out;
}

std::string_view SegmentRecordState(const ImageSegment& s, int64_t current_version) {
  // Tested before the version, so a failed record at an old version is reported as an error and
  // not as out of date.
  if (!s.error.empty() || (s.data.IsNull() && !s.segment_data_cos_key.has_value())) {
    return segment_status::kError;
  }
  if (s.version < current_version) return segment_status::kOutOfDate;
  return segment_status::kSuccess;
}

}  // namespace kavrel::model

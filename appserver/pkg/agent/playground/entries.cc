/*
 * Turns catalogue entries into JSON objects and compares them by value. Each ToJson starts from an
 * empty object and adds only fields that carry information, so a default-constructed entry comes
 * out as {} and a reader must take a missing key as empty, false or 0. The equality operators do
 * look at such default fields. A field added to a compared record needs a line in both its ToJson
 * and its operator.
 */
#include "appserver/pkg/agent/playground/entries.h"

#include <utility>

#include "appserver/pkg/tools/json_tools.h"
#include "nlohmann/json.hpp"

namespace kavrel::playground {

using tools::PutText;
using tools::PutTrue;

nlohmann::json ToJson(const Checkpoint& c) {
  nlohmann::json j = nlohmann::json::object();
  PutText(j, "id", c.id);
  PutText(j, "name", c.name);
  PutText(j, "value", c.value);
  PutText(j, "author", c.author);
  PutTrue(j, "isCommercial", c.is_commercial);
  PutTrue(j, "isHiden", c.is_hiden);
  return j;
}

nlohmann::json ToJson(const LoraConfig& l) {
  nlohmann::json j = nlohmann::json::object();
  PutText(j, "id", l.id);
  PutText(j, "value", l.value);
  PutText(j, "name", l.name);
  PutText(j, "image", l.image);
  PutText(j, "author", l.author);
  PutTrue(j, "isCommercial", l.is_commercial);
  // Weight 0.8 is written out, while 0 drops the key, just like a weight that was never set.
  if (l.weight != 0) j["weight"] = l.weight;
  PutTrue(j, "isHiden", l.is_hiden);
  return j;
}

nlohmann::json ToJson(const SdVae& v) {
  nlohmann::json j = nlohmann::json::object();
  PutText(j, "id", v.id);
  PutText(j, "name", v.name);
  PutText(j, "value", v.value);
  return j;
}

nlohmann::json ToJson(const SamplingMethod& s) {
  nlohmann::json j = nlohmann::json::object();
  PutText(j, "id", s.id);
  PutText(j, "name", s.name);
  PutText(j, "value", s.value);
  return j;
}

nlohmann::json ToJson(const ControllorConfig& c) {
  nlohmann::json j = nlohmann::json::object();
  PutText(j, "id", c.id);
  PutText(j, "name", c.name);
  if (!c.params.empty()) j["params"] = c.params;
  return j;
}

// Compares contents. Applying == to two CheckpointPtr values only tests whether they share one
// object, so dereference them to get here.
bool operator==(const Checkpoint& a, const Checkpoint& b) {
  return a.id == b.id && a.name == b.name && a.value == b.value && a.author == b.author &&
         a.is_commercial == b.is_commercial && a.is_hiden == b.is_hiden;
}
bool operator==(const LoraConfig& a, const LoraConfig& b) {
  return a.id == b.id && a.value == b.value && a.name == b.name && a.image == b.image &&
         a.author == b.author && a.is_commercial == b.is_commercial && a.weight == b.weight &&
         a.is_hiden == b.is_hiden;
}
bool operator==(const SdVae& a, const SdVae& b) {
  return a.id == b.id && a.name == b.name && a.value == b.value;
}

}  // namespace kavrel::playground

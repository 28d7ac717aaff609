/*
 * Turns a category name into a handler by scanning a fixed table of names and factories and
 * calling the factory that matches; names compare byte for byte.
 */
#include <array>
#include <utility>

#include "appserver/biz/agent/agent_handler.h"

namespace kavrel::biz {
namespace {

struct AgentEntry {
  std::string_view agent_name;
  std::unique_ptr<AgentHanlder> (*make)();
};

// One line per category.
constexpr AgentEntry kAgents[] = {
    {"model", &NewModelAgent},
    {"mannequin", &NewMannequinAgent},
    {"children", &NewChildrenAgent},
    {"product", &NewProductAgent},
    {"toy", &NewToyAgent},
    {"accessory", &NewAccessoryAgent},
    {"replicate", &NewReplicateAgent},
    {"text2image", &NewPlaygroundTxt2ImageAgent},
    {"image2image", &NewPlaygroundImage2ImageAgent},
};

}  // namespace

std::unique_ptr<AgentHanlder> NewAgentHanlder(std::string_view agent_name) {
  for (const AgentEntry& e : kAgents) {
    if (e.agent_name == agent_name) return e.make();
  }
  // An unknown or empty name ends here, so a caller must test for null.
  return nullptr;
}

}  // namespace kavrel::biz

// Test helper: a ConfigReader over a flat table of dotted keys, looked up without regard to case
// like the configuration store does, with the built-in values of the local edition.
#pragma once

#include <map>
#include <string>

#include "appserver/pkg/agent/playground/catalogue.h"
#include "appserver/pkg/agent/playground/internal/decode.h"
#include "appserver/pkg/agent/playground/internal/strings.h"

namespace kavrel::playground::testing {

inline std::map<std::string, nlohmann::json> BuiltinConfig() {
  return {
      {"playground.defaultcheckpoint", "请选择模型"},
      {"playground.defaultvae", "Automatic"},
      {"scheduler.strategy",
       {{"balance", "正常执行"}, {"immediate", "插队执行"}, {"offPeak", "空闲执行"}}},
  };
}

inline ConfigReader ReaderOf(std::map<std::string, nlohmann::json> values) {
  std::map<std::string, nlohmann::json> folded;
  for (auto& [k, v] : values) folded[internal::ToLower(k)] = internal::LowerKeys(v);
  return [folded = std::move(folded)](std::string_view key) -> nlohmann::json {
    auto it = folded.find(internal::ToLower(key));
    return it == folded.end() ? nlohmann::json() : it->second;
  };
}

// The built-in values overlaid with `values`.
inline ConfigReader ReaderWith(std::map<std::string, nlohmann::json> values) {
  auto all = BuiltinConfig();
  for (auto& [k, v] : values) all[internal::ToLower(k)] = std::move(v);
  return ReaderOf(std::move(all));
}

}  // namespace kavrel::playground::testing

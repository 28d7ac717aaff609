// The catalogue's start-up over the process's settings.
#include <optional>
#include <string>
#include <string_view>

#include "absl/strings/ascii.h"
#include "appserver/internal/log/log.h"
#include "appserver/pkg/agent/playground/catalogue.h"
#include "appserver/pkg/configs/settings.h"
#include "re2/re2.h"

namespace kavrel::playground {
namespace {

// The store keeps scalars as text; descriptors and ControlNet settings reach the page and the web
// UI as JSON, so scalars that read as booleans or numbers become those.
nlohmann::json ScalarToJson(const std::string& s) {
  // Function-local statics, so each pattern is compiled once, on first use.
  static const RE2 kInt(R"([-+]?[0-9]+)");
  static const RE2 kFloat(R"([-+]?([0-9]+\.[0-9]*|\.[0-9]+|[0-9]+)([eE][-+]?[0-9]+)?)");
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  // Integers must be tried first because kFloat also accepts plain digits: "20" becomes the
  // integer 20, "1e3" and "0.5" become floating-point numbers, and "1.2.3" matches neither and
  // stays text.
  if (RE2::FullMatch(s, kInt)) {
    try {
      return std::stoll(s);
    } catch (const std::exception&) {
      return s;  // out of range: keep the text
    }
  }
  if (RE2::FullMatch(s, kFloat)) {
    try {
      return std::stod(s);
    } catch (const std::exception&) {
      // A magnitude that stod cannot represent, such as "1e999", throws and is kept as text.
      return s;
    }
  }
  return s;
}

// Converts a configured value recursively, keeping list order. Starting from array() or object()
// makes an empty list or map come out as [] or {}; a default-constructed json would be null, which
// the decoders read as absent.
nlohmann::json ToJson(const configs::ConfigValue& v) {
  switch (v.kind) {
    case configs::ConfigValue::Kind::kNull: return nullptr;
    case configs::ConfigValue::Kind::kScalar: return ScalarToJson(v.scalar);
    case configs::ConfigValue::Kind::kList: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& e : v.list) out.push_back(ToJson(e));
      return out;
    }
    case configs::ConfigValue::Kind::kMap: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [k, e] : v.map) out[k] = ToJson(e);
      return out;
    }
  }
  return nullptr;
}

}  // namespace

// Wraps the settings in a reader function that answers one key at a time and passes it to
// InitFromConfig. The reader captures its own copies, so it does not refer back to the settings
// argument.
void Init(const configs::Settings& settings) {
  ConfigReader reader = [playground = settings.playground,
                         gpu_service = settings.services.gpu_service_endpoint,
                         webui = settings.sd.webui_endpoint](
                            std::string_view key) -> nlohmann::json {
    // The two service endpoints live outside the playground section, so they are matched here,
    // without regard to case, before the key goes to Find unchanged.
    const std::string folded = absl::AsciiStrToLower(absl::string_view(key.data(), key.size()));
    if (folded == "gpuservice.endpoint") return gpu_service;
    if (folded == "sd.webui.endpoint") return webui;
    std::optional<configs::ConfigValue> value = playground.Find(key);
    // An unknown key yields JSON null.
    return value ? ToJson(*value) : nlohmann::json();
  };
  if (absl::Status s = InitFromConfig(reader); !s.ok()) {
    log::Fatalf("%s", std::string(s.message()));
  }
}

}  // namespace kavrel::playground

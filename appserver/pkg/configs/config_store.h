// ConfigStore: the one configuration store of `web` and `scheduler`.
//
// Two layers, looked up in this order, the first with a value winning:
//   1. built-in values set by the program (SetBuiltin), which override the files;
//   2. the configuration files: "application" from APP_CONFIG_DIR with the CONFIG_FILE overlay
//      merged into it (scalars and lists replace, maps merge key by key).
// There is no environment binding, no defaults layer and no reloading.
//
// Keys are dotted paths into nested maps ("segment.apiServer.default.endpoint"). Every key is folded
// to lower case when a value is taken in, at any depth (maps inside lists included), so look-ups
// ignore letter case and a map read back has lower-case keys.
//
// Layering is per key: a built-in at "segment.apiServer.default.endpoint" does not hide the file's
// "segment.apiServer.default.concurrency", and reading the section "segment.apiServer.default" gives
// the file's map with the built-ins laid over it. A built-in whose value is a whole map stands for
// the whole section: reading that key gives the built-in map alone. A null built-in is no override.
//
// Conversions: scalars are kept as text; GetBool accepts "1", "t", "T", "TRUE", "true", "True" and
// the matching false forms; GetInt/GetInt64 accept decimal text (a decimal fraction is truncated).
// A missing key, or a value that does not convert, reads as "", false or 0.
//
//   auto store = kavrel::configs::ConfigStore::FromYamlText("log: {level: debug}\n").value();
//   std::string level = store->GetString("log.level");
//
// Programs do not look keys up themselves: start-up reads them all once into typed settings
// (settings.h), and the built-in values come from the table of fixed keys there.
//
// Thread-safety: every const member may be called from any thread once start-up has finished; the
// mutating members (SetBuiltin, SetFileValues) are for start-up only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "yaml-cpp/yaml.h"

namespace kavrel::configs {

// An immutable tree of configuration values, as read from YAML with keys folded to lower case.
struct ConfigValue {
  enum class Kind { kNull, kScalar, kList, kMap };
  Kind kind = Kind::kNull;
  std::string scalar;
  std::vector<ConfigValue> list;
  std::map<std::string, ConfigValue> map;
  // Set on a built-in map given as one value: it stands for its whole section.
  bool whole = false;

  static ConfigValue FromYaml(const YAML::Node& node);
  YAML::Node ToYaml() const;

  // A scalar converted as the file comment says; nullopt for text that does not convert and for
  // anything but a scalar.
  std::optional<bool> AsBool() const;
  std::optional<int64_t> AsInt64() const;
};

class ConfigStore {
 public:
  ConfigStore() = default;
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // Reads the base file `<dir>/application.yaml` (or ".yml") and, when `overlay` is not empty,
  // merges `<dir>/<overlay>.yaml` (or ".yml") into it. Errors carry the whole stop message:
  // "failed to read config file: ..." or "failed to merge config file: ...".
  static absl::StatusOr<std::unique_ptr<ConfigStore>> LoadFiles(const std::string& dir,
                                                                const std::string& overlay);
  // For tests and tools: a store whose file layer is the given YAML text (a map).
  static absl::StatusOr<std::unique_ptr<ConfigStore>> FromYamlText(std::string_view yaml);

  // Sets a built-in value at `key`. A null node is no override (any earlier built-in at the key is
  // removed). A map value stands for its whole section.
  void SetBuiltin(std::string_view key, const YAML::Node& value);
  void SetBuiltin(std::string_view key, std::string_view value);
  void SetBuiltin(std::string_view key, const char* value);
  void SetBuiltin(std::string_view key, bool value);
  void SetBuiltin(std::string_view key, int64_t value);
  void SetBuiltin(std::string_view key, int value) { SetBuiltin(key, static_cast<int64_t>(value)); }

  // Look-ups (see the file comment for conversions).
  std::string GetString(std::string_view key) const;
  bool GetBool(std::string_view key) const;
  int GetInt(std::string_view key) const;
  int64_t GetInt64(std::string_view key) const;
  double GetFloat64(std::string_view key) const;
  // The scalar elements of a list ("" for non-scalars); empty when the value is not a list.
  std::vector<std::string> GetStringSlice(std::string_view key) const;
  // The scalar entries of a map ("" for non-scalars); empty when the value is not a map.
  std::map<std::string, std::string> GetStringMapString(std::string_view key) const;
  // Whether some layer holds a non-null value at the key.
  bool IsSet(std::string_view key) const;
  // Whether the files hold a non-null value at the key, whatever the built-in layer says.
  bool SetByFiles(std::string_view key) const;
  // The value at the key with both layers applied; nullopt when absent.
  std::optional<ConfigValue> Get(std::string_view key) const;
  // The same as a fresh YAML node (null when absent), for decoding into records with yaml-cpp.
  YAML::Node GetNode(std::string_view key) const;

  // Decodes the value at `key` with YAML::convert<T>; an absent key or a value that does not
  // decode is an InvalidArgument error naming the key.
  template <class T>
  absl::StatusOr<T> Decode(std::string_view key) const {
    YAML::Node node = GetNode(key);
    if (!node.IsDefined() || node.IsNull()) {
      return absl::InvalidArgumentError(std::string("no configuration value at ") +
                                        std::string(key));
    }
    try {
      return node.as<T>();
    } catch (const YAML::Exception& e) {
      return absl::InvalidArgumentError(std::string("cannot decode configuration value at ") +
                                        std::string(key) + ": " + e.what());
    }
  }

 private:
  ConfigValue files_{ConfigValue::Kind::kMap, {}, {}, {}, false};
  ConfigValue builtins_{ConfigValue::Kind::kMap, {}, {}, {}, false};
};

// ---- The process-wide store ------------------------------------------------------------------

// The store of this process. Calling it before InitConfigStore (or SetStoreForTest) gives an
// empty store.
ConfigStore& Store();

// Replaces the process store; for tests only, never while other threads read it.
void SetStoreForTest(std::unique_ptr<ConfigStore> store);

// The environment's say in where the files are. Empty values count as unset.
struct ConfigFiles {
  std::string dir;       // APP_CONFIG_DIR, default "resources/configs"
  std::string overlay;   // CONFIG_FILE, default none
};
ConfigFiles ConfigFilesFromEnv();

// Reads the files, prints "===============ConfigFile:<CONFIG_FILE>.yaml=============" to standard
// output and applies the first group of built-ins. On error returns the stop message.
absl::StatusOr<std::unique_ptr<ConfigStore>> LoadConfigStore(const ConfigFiles& files);

// Process initialisation: LoadConfigStore from the environment into Store(). On failure writes
// the stop message to standard error and ends the process with status 1 (the logger does not
// exist yet).
void InitConfigStore();

// The first group of built-ins (log, MongoDB limits, service endpoints, playground defaults,
// seed/hires switches, off-peak lines, strategy names): the fixed keys of settings.h that are not
// `native`.
void ApplyBuiltins(ConfigStore* store);

// The second group: file-store hosts and prefixes, GPU service, CDN origin (the `native` fixed
// keys); `port` is the value of APP_PORT_NUM.
void ApplyNativeBuiltins(ConfigStore* store, std::string_view port);

// ApplyNativeBuiltins on Store() with the port of the env package; InitSettings runs it right
// after InitConfigStore, before anything reads a setting.
void InitNativeConfig();

// "http://127.0.0.1:" followed by the port.
std::string NativeOrigin(std::string_view port);

}  // namespace kavrel::configs

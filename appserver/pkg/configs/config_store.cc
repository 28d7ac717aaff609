/*
 * Turns YAML files into trees of ConfigValue and answers dotted-key look-ups from two of them, one
 * for the files and one for the built-ins. Text passes through yaml-cpp, then a check for cycles
 * and size, then FromYaml; the overlay's tree is merged into the base's last. The typed getters
 * all go through Get, which walks both trees with the same lower-case path, and they convert the
 * stored text anew on each call. One process-wide slot holds the store: InitConfigStore fills it
 * or ends the process, and InitNativeConfig has to follow.
 */
#include "appserver/pkg/configs/config_store.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "appserver/pkg/configs/env.h"

namespace kavrel::configs {
namespace {

using Kind = ConfigValue::Kind;

ConfigValue MakeMap() {
  ConfigValue v;
  v.kind = Kind::kMap;
  return v;
}

ConfigValue MakeScalar(std::string text) {
  ConfigValue v;
  v.kind = Kind::kScalar;
  v.scalar = std::move(text);
  return v;
}

// "Log.Level" becomes {"log", "level"}. No part ever contains a dot, so a file key that is itself
// written with a dot cannot be reached by a look-up.
std::vector<std::string> SplitKey(std::string_view key) {
  std::vector<std::string> parts;
  for (absl::string_view part : absl::StrSplit(absl::string_view(key.data(), key.size()), '.')) {
    parts.push_back(absl::AsciiStrToLower(part));
  }
  return parts;
}

// Returns a pointer into the tree, valid only until that tree changes. It is nullptr when a part
// is missing or the path runs through a scalar or a list. A node that exists but is null still
// comes back as a pointer, so callers test its kind too.
const ConfigValue* Descend(const ConfigValue& root, const std::vector<std::string>& path) {
  const ConfigValue* node = &root;
  for (const std::string& part : path) {
    if (node->kind != Kind::kMap) return nullptr;
    auto it = node->map.find(part);
    if (it == node->map.end()) return nullptr;
    node = &it->second;
  }
  return node;
}

// Lays `over` onto `base`: maps merge key by key, everything else replaces. A map marked whole
// replaces as well.
void Overlay(ConfigValue* base, const ConfigValue& over) {
  // `whole` is tested at every depth: a built-in map set at "a.b" replaces the file's "a.b", while
  // the file's other entries under "a" stay.
  if (over.kind == Kind::kMap && !over.whole && base->kind == Kind::kMap) {
    for (const auto& [k, v] : over.map) {
      auto it = base->map.find(k);
      if (it == base->map.end()) {
        base->map.emplace(k, v);
      } else {
        Overlay(&it->second, v);
      }
    }
    return;
  }
  *base = over;
}

// Overlay file merge: maps merge, scalars and lists (and nulls) replace.
void MergeFile(ConfigValue* base, const ConfigValue& over) {
  // Base {a: {x: 1, y: 2}} with overlay {a: {y: 3}} gives {a: {x: 1, y: 3}}. An overlay line "y:"
  // without a value is a null that replaces the 2, after which "a.y" reads as not set.
  if (over.kind == Kind::kMap && base->kind == Kind::kMap) {
    for (const auto& [k, v] : over.map) {
      auto it = base->map.find(k);
      if (it == base->map.end()) {
        base->map.emplace(k, v);
      } else {
        MergeFile(&it->second, v);
      }
    }
    return;
  }
  *base = over;
}

// Only these exact spellings count; "yes" or "on" gives nullopt, which GetBool turns into false.
std::optional<bool> ParseBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (s == t) return true;
  }
  for (auto f : kFalse) {
    if (s == f) return false;
  }
  return std::nullopt;
}

std::optional<int64_t> ParseInt64(std::string_view raw) {
  absl::string_view s = absl::StripAsciiWhitespace(absl::string_view(raw.data(), raw.size()));
  int64_t i = 0;
  // Whole numbers are tried first because a double cannot hold every integer above 2^53 exactly.
  if (absl::SimpleAtoi(s, &i)) return i;
  double d = 0;
  // Takes what the integer parse refuses: "2.9" gives 2, "-2.9" gives -2 and "1e3" gives 1000. The
  // bounds lie just inside the int64_t range, so the cast is always defined, and NaN fails both
  // comparisons.
  if (absl::SimpleAtod(s, &d) && d > -9.2e18 && d < 9.2e18) return static_cast<int64_t>(d);
  return std::nullopt;
}

// yaml-cpp resolves an alias to the very node its anchor names, so a file can describe a cycle
// ("a: &x [*x]") or a tree that doubles at every level; reading either into a ConfigValue would
// never end. Both are refused (the count includes every alias expansion).
constexpr size_t kMaxYamlValues = 100000;

// Walks the tree depth first. `ancestors` holds the containers on the path from the root to this
// node, and `budget` is shared by the whole walk, so a node reached through three aliases is paid
// for three times. A tree that doubles at each of 17 levels would have 131072 leaves and is
// refused after 100000 visits, which also limits the cost of the check itself.
absl::Status CheckYamlTree(const YAML::Node& node, std::vector<YAML::Node>& ancestors,
                           size_t& budget) {
  if (budget == 0) {
    return absl::InvalidArgumentError("more than " + std::to_string(kMaxYamlValues) +
                                      " values once aliases are expanded");
  }
  --budget;
  if (!node.IsSequence() && !node.IsMap()) return absl::OkStatus();
  // Only the path above the node is searched, so using one anchor twice side by side is accepted;
  // just an alias to an enclosing node is a cycle.
  for (const YAML::Node& ancestor : ancestors) {
    if (ancestor.is(node)) {
      return absl::InvalidArgumentError("an alias refers to a node that holds it");
    }
  }
  ancestors.push_back(node);
  absl::Status status;
  if (node.IsSequence()) {
    for (const auto& e : node) {
      if (status = CheckYamlTree(e, ancestors, budget); !status.ok()) break;
    }
  } else {
    for (const auto& kv : node) {
      if (!kv.first.IsScalar()) continue;  // skipped when read, see ConfigValue::FromYaml
      if (status = CheckYamlTree(kv.second, ancestors, budget); !status.ok()) break;
    }
  }
  ancestors.pop_back();
  return status;
}

absl::Status CheckYamlTree(const YAML::Node& root) {
  std::vector<YAML::Node> ancestors;
  size_t budget = kMaxYamlValues;
  return CheckYamlTree(root, ancestors, budget);
}

absl::StatusOr<ConfigValue> ReadYamlFile(const std::string& dir, const std::string& base_name) {
  std::filesystem::path folder(dir);
  std::filesystem::path chosen;
  for (const char* ext : {".yaml", ".yml"}) {
    std::filesystem::path candidate = folder / (base_name + ext);
    // With the error code, a path that cannot be examined counts as absent instead of throwing.
    // When both extensions exist, ".yaml" is the one read.
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) {
      chosen = candidate;
      break;
    }
  }
  if (chosen.empty()) {
    return absl::NotFoundError("Config File \"" + base_name + "\" Not Found in \"[" +
                               std::filesystem::absolute(folder).lexically_normal().string() +
                               "]\"");
  }
  std::ifstream in(chosen, std::ios::binary);
  if (!in) {
    return absl::NotFoundError("open " + chosen.string() + ": " + std::strerror(errno));
  }
  std::stringstream text;
  text << in.rdbuf();
  YAML::Node root;
  try {
    root = YAML::Load(text.str());
  } catch (const YAML::Exception& e) {
    return absl::InvalidArgumentError("While parsing config: " + std::string(e.what()));
  }
  // An empty file, or one with only comments, counts as an empty map, so merging it changes
  // nothing.
  if (!root.IsDefined() || root.IsNull()) return MakeMap();
  if (!root.IsMap()) {
    return absl::InvalidArgumentError("While parsing config: " + chosen.string() +
                                      " does not hold a map at its top level");
  }
  // Has to come before FromYaml, which follows aliases recursively with no limit of its own.
  if (absl::Status st = CheckYamlTree(root); !st.ok()) {
    return absl::InvalidArgumentError("While parsing config: " + chosen.string() + ": " +
                                      std::string(st.message()));
  }
  return ConfigValue::FromYaml(root);
}

}  // namespace

ConfigValue ConfigValue::FromYaml(const YAML::Node& node) {
  ConfigValue v;
  if (!node.IsDefined() || node.IsNull()) return v;
  if (node.IsScalar()) {
    // Only the text is kept, not whether it was quoted, so "8080" and 8080 read alike through
    // every getter.
    return MakeScalar(node.Scalar());
  }
  if (node.IsSequence()) {
    v.kind = Kind::kList;
    for (const auto& e : node) v.list.push_back(FromYaml(e));
    return v;
  }
  if (node.IsMap()) {
    v.kind = Kind::kMap;
    for (const auto& kv : node) {
      if (!kv.first.IsScalar()) continue;
      // Keys that differ only in letter case fall together here, and the one visited last replaces
      // the other.
      v.map[absl::AsciiStrToLower(kv.first.Scalar())] = FromYaml(kv.second);
    }
  }
  return v;
}

std::optional<bool> ConfigValue::AsBool() const {
  if (kind != Kind::kScalar) return std::nullopt;
  std::string_view s = scalar;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return ParseBool(s);
}

std::optional<int64_t> ConfigValue::AsInt64() const {
  if (kind != Kind::kScalar) return std::nullopt;
  return ParseInt64(scalar);
}

// Builds new nodes all the way down. yaml-cpp nodes share their data when copied, so this is what
// keeps a caller's edits to the result out of the store.
YAML::Node ConfigValue::ToYaml() const {
  switch (kind) {
    case Kind::kNull:
      return YAML::Node(YAML::NodeType::Null);
    case Kind::kScalar:
      return YAML::Node(scalar);
    case Kind::kList: {
      YAML::Node n(YAML::NodeType::Sequence);
      for (const auto& e : list) n.push_back(e.ToYaml());
      return n;
    }
    case Kind::kMap: {
      YAML::Node n(YAML::NodeType::Map);
      for (const auto& [k, e] : map) n[k] = e.ToYaml();
      return n;
    }
  }
  return YAML::Node();
}

absl::StatusOr<std::unique_ptr<ConfigStore>> ConfigStore::LoadFiles(const std::string& dir,
                                                                    const std::string& overlay) {
  auto store = std::make_unique<ConfigStore>();
  absl::StatusOr<ConfigValue> base = ReadYamlFile(dir, "application");
  if (!base.ok()) {
    // The status code is passed on unchanged; only the text gains a prefix telling which of the
    // two reads failed.
    return absl::Status(base.status().code(),
                        "failed to read config file: " + std::string(base.status().message()));
  }
  store->files_ = *std::move(base);
  // Without an overlay the base file is read a second time, which changes nothing.
  absl::StatusOr<ConfigValue> over = ReadYamlFile(dir, overlay.empty() ? "application" : overlay);
  if (!over.ok()) {
    return absl::Status(over.status().code(),
                        "failed to merge config file: " + std::string(over.status().message()));
  }
  MergeFile(&store->files_, *over);
  return store;
}

absl::StatusOr<std::unique_ptr<ConfigStore>> ConfigStore::FromYamlText(std::string_view yaml) {
  auto store = std::make_unique<ConfigStore>();
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    if (root.IsDefined() && !root.IsNull()) {
      if (!root.IsMap()) return absl::InvalidArgumentError("configuration text is not a map");
      if (absl::Status st = CheckYamlTree(root); !st.ok()) return st;
      store->files_ = ConfigValue::FromYaml(root);
    }
  } catch (const YAML::Exception& e) {
    return absl::InvalidArgumentError(e.what());
  }
  return store;
}

void ConfigStore::SetBuiltin(std::string_view key, const YAML::Node& value) {
  std::vector<std::string> path = SplitKey(key);
  if (path.empty()) return;
  ConfigValue v = ConfigValue::FromYaml(value);
  // Built-ins added later below this key go into the same map, which stays whole.
  if (v.kind == Kind::kMap) v.whole = true;
  ConfigValue* node = &builtins_;
  // Walks to the map that will hold the last part, creating levels as needed. A scalar in the way
  // gives place to a map: after "a" = 1, setting "a.b" = 2 leaves a = {b: 2}. A null value returns
  // early instead, so clearing a key that was never set creates nothing.
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    if (node->kind != Kind::kMap) {
      if (v.kind == Kind::kNull) return;
      *node = MakeMap();
    }
    auto it = node->map.find(path[i]);
    if (it == node->map.end()) {
      if (v.kind == Kind::kNull) return;
      it = node->map.emplace(path[i], MakeMap()).first;
    }
    node = &it->second;
  }
  if (node->kind != Kind::kMap) {
    if (v.kind == Kind::kNull) return;
    *node = MakeMap();
  }
  if (v.kind == Kind::kNull) {
    node->map.erase(path.back());
    return;
  }
  // Replaces everything built in at or below this key, including entries set earlier one by one.
  node->map[path.back()] = std::move(v);
}

void ConfigStore::SetBuiltin(std::string_view key, std::string_view value) {
  SetBuiltin(key, YAML::Node(std::string(value)));
}
// Without this overload a string literal would pick the bool one, since pointer to bool is a
// standard conversion and ranks above the conversion to string_view. A null pointer becomes a null
// node and so removes the built-in.
void ConfigStore::SetBuiltin(std::string_view key, const char* value) {
  SetBuiltin(key, value == nullptr ? YAML::Node(YAML::NodeType::Null) : YAML::Node(value));
}
void ConfigStore::SetBuiltin(std::string_view key, bool value) {
  SetBuiltin(key, YAML::Node(std::string(value ? "true" : "false")));
}
void ConfigStore::SetBuiltin(std::string_view key, int64_t value) {
  SetBuiltin(key, YAML::Node(std::to_string(value)));
}

std::optional<ConfigValue> ConfigStore::Get(std::string_view key) const {
  std::vector<std::string> path = SplitKey(key);
  const ConfigValue* builtin = Descend(builtins_, path);
  const ConfigValue* file = Descend(files_, path);
  // Only a built-in at this exact path counts. A built-in map at "a" that has no "c" does not hide
  // the file's "a.c".
  if (builtin == nullptr || builtin->kind == Kind::kNull) {
    if (file == nullptr || file->kind == Kind::kNull) return std::nullopt;
    return *file;
  }
  if (builtin->kind != Kind::kMap || builtin->whole) return *builtin;
  // A map made only of nested built-ins: the file's section with the built-ins laid over it.
  ConfigValue merged = (file != nullptr && file->kind == Kind::kMap) ? *file : MakeMap();
  // With {endpoint: x, concurrency: 4} in the file and a built-in endpoint y, the section reads
  // {endpoint: y, concurrency: 4}. `merged` is a copy, so the file layer stays as loaded.
  Overlay(&merged, *builtin);
  merged.whole = false;
  return merged;
}

std::string ConfigStore::GetString(std::string_view key) const {
  auto v = Get(key);
  if (!v || v->kind != Kind::kScalar) return "";
  return v->scalar;
}

bool ConfigStore::GetBool(std::string_view key) const {
  auto v = Get(key);
  return v ? v->AsBool().value_or(false) : false;
}

int ConfigStore::GetInt(std::string_view key) const {
  int64_t v = GetInt64(key);
  // A value outside the int range reads as 0, like text that does not convert, instead of being
  // cut down: 3000000000 gives 0.
  if (v > INT32_MAX || v < INT32_MIN) return 0;
  return static_cast<int>(v);
}

int64_t ConfigStore::GetInt64(std::string_view key) const {
  auto v = Get(key);
  return v ? v->AsInt64().value_or(0) : 0;
}

double ConfigStore::GetFloat64(std::string_view key) const {
  auto v = Get(key);
  if (!v || v->kind != Kind::kScalar) return 0;
  double d = 0;
  if (absl::SimpleAtod(absl::string_view(v->scalar.data(), v->scalar.size()), &d)) return d;
  return 0;
}

std::vector<std::string> ConfigStore::GetStringSlice(std::string_view key) const {
  std::vector<std::string> out;
  auto v = Get(key);
  if (!v || v->kind != Kind::kList) return out;
  // The "" keeps later elements at their index: [a, {b: 1}, c] gives "a", "", "c".
  for (const auto& e : v->list) out.push_back(e.kind == Kind::kScalar ? e.scalar : "");
  return out;
}

std::map<std::string, std::string> ConfigStore::GetStringMapString(std::string_view key) const {
  std::map<std::string, std::string> out;
  auto v = Get(key);
  if (!v || v->kind != Kind::kMap) return out;
  for (const auto& [k, e] : v->map) out[k] = e.kind == Kind::kScalar ? e.scalar : "";
  return out;
}

// Tells an absent key from one that is present but reads as "", false or 0.
bool ConfigStore::IsSet(std::string_view key) const { return Get(key).has_value(); }

bool ConfigStore::SetByFiles(std::string_view key) const {
  const ConfigValue* file = Descend(files_, SplitKey(key));
  return file != nullptr && file->kind != Kind::kNull;
}

YAML::Node ConfigStore::GetNode(std::string_view key) const {
  auto v = Get(key);
  if (!v) return YAML::Node(YAML::NodeType::Null);
  return v->ToYaml();
}

// ---- Process-wide store ------------------------------------------------------------------------

namespace {
// The slot is allocated once and never freed, so look-ups made while static objects are being
// destroyed still find a store. It starts with an empty store, which keeps Store() from
// dereferencing null before start-up has loaded one.
std::unique_ptr<ConfigStore>& StoreSlot() {
  static auto* slot = new std::unique_ptr<ConfigStore>(std::make_unique<ConfigStore>());
  return *slot;
}

std::string EnvOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return v;
}
}  // namespace

ConfigStore& Store() { return *StoreSlot(); }

// Destroys the previous store, so references obtained from Store() earlier dangle. The new store
// must not be null, because Store() dereferences the slot unchecked.
void SetStoreForTest(std::unique_ptr<ConfigStore> store) { StoreSlot() = std::move(store); }

ConfigFiles ConfigFilesFromEnv() {
  return ConfigFiles{EnvOr("APP_CONFIG_DIR", "resources/configs"), EnvOr("CONFIG_FILE", "")};
}

absl::StatusOr<std::unique_ptr<ConfigStore>> LoadConfigStore(const ConfigFiles& files) {
  absl::StatusOr<std::unique_ptr<ConfigStore>> store =
      ConfigStore::LoadFiles(files.dir, files.overlay);
  if (!store.ok()) return store.status();
  // Reached only when both reads succeeded. Without an overlay the name is empty and the line
  // shows "ConfigFile:.yaml".
  std::fprintf(stdout, "===============ConfigFile:%s.yaml=============\n", files.overlay.c_str());
  std::fflush(stdout);
  ApplyBuiltins(store->get());
  return store;
}

void InitConfigStore() {
  absl::StatusOr<std::unique_ptr<ConfigStore>> store = LoadConfigStore(ConfigFilesFromEnv());
  if (!store.ok()) {
    // The status message is a string_view, which need not end in a null byte, while %s requires
    // one; hence the copy.
    std::string message(store.status().message());
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::exit(1);
  }
  SetStoreForTest(*std::move(store));
}

std::string NativeOrigin(std::string_view port) { return "http://127.0.0.1:" + std::string(port); }

// Writes into the store now in the slot. Run before InitConfigStore, its values would go into the
// initial empty store and be lost when that one is replaced.
void InitNativeConfig() { ApplyNativeBuiltins(&Store(), env::AppPortNum()); }

}  // namespace kavrel::configs

// Fuzzes the configuration readers of `web` and `scheduler`: the YAML store (base file, overlay
// merged over it, built-ins laid over both, every kind of look-up) and the TOML message files.
//
// Input: a YAML base file, optionally followed by a line "#overlay" and the overlay file. An input
// that starts with "#toml" is instead one message file, read as all three languages.
//
// Checks beyond "no crash and no sanitizer report":
//   - every key the files hold can be looked up in every form;
//   - a built-in always wins over the files at its key;
//   - the process's own built-ins apply over any file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "appserver/internal/translation/translation.h"
#include "appserver/pkg/configs/config_store.h"
#include "appserver/pkg/configs/settings.h"

namespace kavrel::configs {
namespace {

[[noreturn]] void Fail(std::string_view what, std::string_view detail) {
  std::cerr << "config_fuzz: " << what << "\n" << detail << "\n";
  std::abort();
}

const std::filesystem::path& Dir() {
  static const std::filesystem::path* dir = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kavrel-config-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) Fail("no temporary folder", pattern);
    static const std::string made = pattern;
    std::atexit([] { std::filesystem::remove_all(made); });
    return new std::filesystem::path(pattern);
  }();
  return *dir;
}

void Write(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Dotted keys of the tree, at most `budget` of them.
void CollectKeys(const ConfigValue& v, const std::string& prefix, std::vector<std::string>* out,
                 size_t budget) {
  if (out->size() >= budget || v.kind != ConfigValue::Kind::kMap) return;
  for (const auto& [key, child] : v.map) {
    const std::string path = prefix.empty() ? key : prefix + "." + key;
    out->push_back(path);
    CollectKeys(child, path, out, budget);
  }
}

void LookUpEverything(const ConfigStore& store, const std::string& key) {
  (void)store.GetString(key);
  (void)store.GetBool(key);
  (void)store.GetInt(key);
  (void)store.GetInt64(key);
  (void)store.GetFloat64(key);
  (void)store.GetStringSlice(key);
  (void)store.GetStringMapString(key);
  (void)store.IsSet(key);
  (void)store.GetNode(key);
  (void)store.Decode<std::map<std::string, std::string>>(key);
  (void)store.Decode<std::vector<std::string>>(key);
  (void)store.Decode<int64_t>(key);
}

void CheckYaml(std::string_view input) {
  constexpr std::string_view kOverlayMark = "\n#overlay\n";
  const size_t mark = input.find(kOverlayMark);
  const std::string_view base = input.substr(0, mark);
  const bool has_overlay = mark != std::string_view::npos;
  std::filesystem::remove(Dir() / "application.yaml");
  std::filesystem::remove(Dir() / "overlay.yaml");
  Write(Dir() / "application.yaml", base);
  if (has_overlay) Write(Dir() / "overlay.yaml", input.substr(mark + kOverlayMark.size()));

  absl::StatusOr<std::unique_ptr<ConfigStore>> store =
      ConfigStore::LoadFiles(Dir().string(), has_overlay ? "overlay" : "");
  if (!store.ok()) return;
  // The keys the files hold, as the store's own reading of YAML sees them.
  std::vector<std::string> keys;
  for (std::string_view text :
       {base, has_overlay ? input.substr(mark + kOverlayMark.size()) : std::string_view()}) {
    try {
      CollectKeys(ConfigValue::FromYaml(YAML::Load(std::string(text))), "", &keys, 256);
    } catch (const YAML::Exception&) {
    }
  }
  for (const std::string& key : keys) LookUpEverything(**store, key);
  LookUpEverything(**store, "");
  LookUpEverything(**store, "..");
  (void)FixedKeysSetByFiles(**store, "30000");
  (void)LoadSettings(**store);

  // A built-in wins at its key, whatever the files say there.
  for (size_t i = 0; i < keys.size() && i < 16; ++i) {
    (*store)->SetBuiltin(keys[i], "fuzz-builtin");
    if ((*store)->GetString(keys[i]) != "fuzz-builtin") Fail("built-in lost to a file", keys[i]);
  }
  ApplyBuiltins(store->get());
  ApplyNativeBuiltins(store->get(), "30000");
  if ((*store)->GetString("log.level") != "info") Fail("log level built-in lost", input);
  for (const std::string& key : keys) LookUpEverything(**store, key);
  (void)LoadSettings(**store);
}

void CheckToml(std::string_view input) {
  const std::filesystem::path dir = Dir() / "i18n";
  Write(dir / "en/active.en.toml", input);
  Write(dir / "zh/active.zh-CN.toml", input);
  Write(dir / "ko/active.ko.toml", input);
  absl::StatusOr<std::unique_ptr<translation::I18nBundle>> bundle =
      translation::I18nBundle::Load(dir.string());
  if (!bundle.ok()) return;
  translation::Localizer localizer(bundle->get(), {"ko", "zh-CN;q=0.5"});
  (void)localizer.Localize("ResSuccess");
  (void)localizer.Localize("");
}

}  // namespace
}  // namespace kavrel::configs

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.starts_with("#toml")) {
    kavrel::configs::CheckToml(input);
  } else {
    kavrel::configs::CheckYaml(input);
  }
  return 0;
}

// Fuzzes the sidecar's configuration file reader as start-up uses it.
//
// Input: the text of resources/configs/sidecar/application.yaml.
//
// Checks beyond "no crash and no sanitizer report": every key read is in lower case.
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <string_view>

#include "imagegen/pkg/sidecar/config.h"

namespace {

[[noreturn]] void Fail(std::string_view what, std::string_view detail) {
  std::cerr << "sidecar config_fuzz: " << what << "\n" << detail << "\n";
  std::abort();
}

const std::string& ConfigPath() {
  static const std::string* path = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kavrel-sidecar-config-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) Fail("no temporary folder", pattern);
    static const std::string dir = pattern;
    std::atexit([] { std::filesystem::remove_all(dir); });
    return new std::string(pattern + "/application.yaml");
  }();
  return *path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(ConfigPath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::map<std::string, std::string> config;
  const absl::Status read = imagegen::sidecar::ReadSidecarConfig(ConfigPath(), &config);
  for (const auto& [key, value] : config) {
    for (char c : key) {
      if (std::isupper(static_cast<unsigned char>(c))) Fail("a key kept upper case", key);
    }
  }
  (void)read;
  return 0;
}

#include "imagegen/pkg/program/flags.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace imagegen::program {

void GoFlags::PrintUsage() const {
  std::vector<gflags::CommandLineFlagInfo> all, own;
  gflags::GetAllFlags(&all);
  for (const auto& flag : all) {
    if (flag.filename == defining_file_) own.push_back(flag);
  }
  std::sort(own.begin(), own.end(), [](const auto& a, const auto& b) { return a.name < b.name; });

  std::fprintf(stderr, "Usage of %s:\n", program_.c_str());
  for (const auto& flag : own) {
    const bool is_bool = flag.type == "bool";
    const bool is_int = flag.type == "int32";
    std::fprintf(stderr, "  -%s%s\n    \t%s", flag.name.c_str(),
                 is_bool ? "" : (is_int ? " int" : " string"), flag.description.c_str());
    if (is_bool && flag.default_value == "true") {
      std::fprintf(stderr, " (default true)");
    } else if (is_int) {
      std::fprintf(stderr, " (default %s)", flag.default_value.c_str());
    } else if (!is_bool && !flag.default_value.empty()) {
      std::fprintf(stderr, " (default \"%s\")", flag.default_value.c_str());
    }
    std::fprintf(stderr, "\n");
  }
}

void GoFlags::UsageError(const std::string& message) const {
  std::fprintf(stderr, "%s\n", message.c_str());
  PrintUsage();
  std::exit(2);
}

void GoFlags::Parse(int argc, char** argv) const {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string body = arg.substr(arg[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      UsageError("bad flag syntax: " + arg);
    }
    std::string name = body, value;
    bool has_value = false;
    if (size_t eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      PrintUsage();
      std::exit(0);
    }
    gflags::CommandLineFlagInfo info;
    if (!gflags::GetCommandLineFlagInfo(name.c_str(), &info) || info.filename != defining_file_) {
      UsageError("flag provided but not defined: -" + name);
    }
    if (info.type == "bool") {
      if (!has_value) value = "true";
    } else if (!has_value) {
      if (i + 1 >= argc) UsageError("flag needs an argument: -" + name);
      value = argv[++i];
    }
    if (gflags::SetCommandLineOption(name.c_str(), value.c_str()).empty()) {
      UsageError("invalid value \"" + value + "\" for flag -" + name + ": parse error");
    }
  }
}

}  // namespace imagegen::program

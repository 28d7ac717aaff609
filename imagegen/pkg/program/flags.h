// A Go-style command line over gflags, for programs whose users know them from Go's flag package:
//
//   DEFINE_int32(port, 8080, "the port number to listen on");
//   ...
//   const imagegen::program::GoFlags flags("broker", __FILE__);
//   flags.Parse(argc, argv);                 // exits 0 for -h, 2 for a bad command line
//
// Only the flags defined in `defining_file` (the program's own, not those of linked libraries)
// are accepted and listed. Flags run until the first non-flag argument or "--"; "-x" and "--x"
// are alike; a value follows as "-x value" or "-x=value"; a switch takes no separate value
// ("-verifyToken=false" turns it off). Not thread-safe: call from main() before other threads.
#pragma once

#include <string>
#include <utility>

#include <gflags/gflags.h>

namespace imagegen::program {

class GoFlags {
 public:
  // `defining_file` is __FILE__ of the file with the program's DEFINE_ lines.
  GoFlags(std::string program, std::string defining_file)
      : program_(std::move(program)), defining_file_(std::move(defining_file)) {}

  // Sets the flags from argv[1..]. Prints the usage and exits 0 for -h / -help; prints the error
  // and the usage on standard error and exits 2 for an unknown flag, a missing or bad value.
  void Parse(int argc, char** argv) const;

  // The usage listing on standard error: every own flag, sorted by name, with its kind, usage
  // text and non-zero default.
  void PrintUsage() const;

 private:
  [[noreturn]] void UsageError(const std::string& message) const;

  std::string program_;
  std::string defining_file_;
};

}  // namespace imagegen::program

// `SourceLocation`: where a call was written, for log lines that report their caller.
//
//   void Log(std::string_view text, SourceLocation where = SourceLocation::current());
//
// std::source_location cannot be used with every compiler the project builds with: libstdc++ 12
// implements it with a builtin that clang 14 lacks. The file and line builtins that this type uses
// instead are in both compilers and, as default arguments, take the caller's position.
#pragma once

#include <cstdint>

namespace kavrel {

class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          std::uint_least32_t line = __builtin_LINE(),
                                          const char* function = __builtin_FUNCTION()) noexcept {
    return SourceLocation(file, line, function);
  }
  constexpr SourceLocation() noexcept = default;

  constexpr const char* file_name() const noexcept { return file_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  constexpr SourceLocation(const char* file, std::uint_least32_t line, const char* function)
      : file_(file), line_(line), function_(function) {}

  const char* file_ = "";
  std::uint_least32_t line_ = 0;
  const char* function_ = "";
};

}  // namespace kavrel

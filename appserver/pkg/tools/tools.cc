/*
 * Completes, normalises and compares image addresses, and supplies small date, paging, masking,
 * domain and parsing helpers. Init fills the one shared Settings; until it runs, the suffixes are
 * empty and cropping is off. The origin is not kept there: CdnOrigin rebuilds it for each call, so
 * newly loaded settings or a new port show at once. ReplaceNativeAddresses does the scanning,
 * ChangeNativeCdnPrefix puts the origin before its result, and SameStoredImage combines that with
 * AddCdnPrefix to compare two spellings of an address.
 */
#include "appserver/pkg/tools/tools.h"

#include <time.h>

#include "absl/strings/match.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "appserver/pkg/configs/env.h"
#include "appserver/pkg/configs/settings.h"
#include "appserver/pkg/tools/image_codec.h"

namespace kavrel::tools {
namespace {

struct Settings {
  std::string suffix1024;
  std::string suffix1280;
  std::string suffix150;
  bool crop_to_8 = false;
};

// Allocated once and never freed, so no destructor can run at exit while another thread still
// reads the settings.
Settings& Current() {
  static auto* settings = new Settings();
  return *settings;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// localtime_r writes to the local struct, so concurrent calls do not share a result as they would
// with localtime. The longest layout passed in gives 19 characters, well within the buffer.
std::string FormatLocal(time_t seconds, const char* layout) {
  struct tm local;
  localtime_r(&seconds, &local);
  char buf[32];
  size_t n = strftime(buf, sizeof(buf), layout, &local);
  return std::string(buf, n);
}

constexpr std::string_view kHttp = "http://";
constexpr std::string_view kNativeFile = "/nativefile/";
constexpr std::string_view kNativeImage = "/nativeimage/";

bool EndsPrefix(char c) {
  return c == '"' || c == '\'' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
         c == '\v';
}

}  // namespace

// Assigns a whole new Settings, so a second call leaves no value from the first.
void Init(const configs::CdnSettings& cdn, const configs::ImageSettings& image) {
  Current() = Settings{.suffix1024 = cdn.suffix1024,
                       .suffix1280 = cdn.suffix1280,
                       .suffix150 = cdn.suffix150,
                       .crop_to_8 = image.crop_to_8};
  SetMaxImagePixels(image.max_pixels);
}

const std::string& Suffix150() { return Current().suffix150; }
bool CropTo8() { return Current().crop_to_8; }

std::string CdnOrigin() {
  const std::string& domain = configs::Loaded().cdn.domain;
  const std::string& port = env::AppPortNum();
  std::string out;
  out.reserve(domain.size() + port.size());
  for (size_t i = 0; i < domain.size(); ++i) {
    if (domain[i] == ':' && i + 1 < domain.size() && IsDigit(domain[i + 1])) {
      out.push_back(':');
      out.append(port);
      ++i;
      while (i < domain.size() && IsDigit(domain[i])) ++i;
      // Back onto the last digit, because the for loop's own ++i then moves to the first character
      // after the old port.
      --i;
      continue;
    }
    out.push_back(domain[i]);
  }
  return out;
}

std::string AddCdnPrefix(std::string_view address) {
  if (address.starts_with("http://") || address.starts_with("https://")) {
    return std::string(address);
  }
  std::string origin = CdnOrigin();
  if (address.starts_with("/")) return origin + std::string(address);
  return origin + "/" + std::string(address);
}

std::string ReplaceNativeAddresses(std::string_view text, bool* replaced) {
  if (replaced != nullptr) *replaced = false;
  std::string out;
  size_t copied = 0;  // text before this position is in `out` or was replaced
  size_t search = 0;
  while (true) {
    size_t start = text.find(kHttp, search);
    if (start == std::string_view::npos) break;
    // The host-and-path part runs at most to the next quote, whitespace or "http://".
    size_t window_end = start + kHttp.size();
    size_t next_http = text.find(kHttp, window_end);
    size_t limit = next_http == std::string_view::npos ? text.size() : next_http;
    while (window_end < limit && !EndsPrefix(text[window_end])) ++window_end;
    // The shortest host-and-path (at least one character) that a native folder follows.
    size_t match_end = std::string_view::npos;
    size_t folder = start + kHttp.size() + 1;
    while (folder < window_end) {
      // Searched within the window only: a search to the end of the text for every "http://"
      // would make a long answer with many addresses quadratic.
      folder = text.substr(0, window_end).find("/native", folder);
      if (folder == std::string_view::npos || folder >= window_end) break;
      std::string_view rest = text.substr(folder, window_end - folder);
      if (rest.starts_with(kNativeFile)) {
        match_end = folder + kNativeFile.size();
        break;
      }
      if (rest.starts_with(kNativeImage)) {
        match_end = folder + kNativeImage.size();
        break;
      }
      // Another folder that merely starts with "/native", such as "/nativestorage/"; a wanted one
      // may still follow in the window.
      ++folder;
    }
    if (match_end == std::string_view::npos) {
      // Nothing is copied here: the address stays in the span that begins at `copied` and goes out
      // with the next append or the tail.
      search = start + 1;
      continue;
    }
    // Empty only at the first replacement. Each replacement is shorter than the prefix it stands
    // for, so this one reservation is enough.
    if (out.empty()) out.reserve(text.size());
    out.append(text.substr(copied, start - copied));
    out.append(kNativeFile);
    copied = match_end;
    search = match_end;
    if (replaced != nullptr) *replaced = true;
  }
  // Still 0 only if nothing matched, as a match ends at least 20 characters into the text.
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

std::string ChangeNativeCdnPrefix(std::string_view address) {
  bool replaced = false;
  std::string result = ReplaceNativeAddresses(address, &replaced);
  if (!replaced) return std::string(address);
  return AddCdnPrefix(result);
}

bool SameStoredImage(std::string_view stored, std::string_view given) {
  // The plain comparison is needed for an address under another host that is stored and given
  // alike: the second test moves only the stored side to the origin, so the two would differ.
  return stored == given || ChangeNativeCdnPrefix(AddCdnPrefix(stored)) == AddCdnPrefix(given);
}

std::string AddCdnImageSuffix(std::string_view address, std::string_view suffix) {
  if (address.empty()) return "";
  return std::string(address) + std::string(suffix);
}

absl::StatusOr<std::string> AddCdnImageSuffixByResolutionLimitation(std::string_view address,
                                                                   int /*resolution_limit*/) {
  return std::string(address);
}

std::optional<CdnImageSuffix> GetResolutionLimitationSuffix(std::string_view address) {
  const Settings& s = Current();
  if (address.ends_with(s.suffix1024)) return s.suffix1024;
  if (address.ends_with(s.suffix1280)) return s.suffix1280;
  return std::nullopt;
}

std::string FormatDateTime(absl::Time t) {
  return FormatLocal(absl::ToTimeT(t), "%Y-%m-%d %H:%M:%S");
}
std::string FormatDateTime(std::chrono::system_clock::time_point t) {
  return FormatDateTime(absl::FromChrono(t));
}
std::string FormatDate(absl::Time t) { return FormatLocal(absl::ToTimeT(t), "%Y-%m-%d"); }
std::string FormatDate(std::chrono::system_clock::time_point t) {
  return FormatDate(absl::FromChrono(t));
}

// Page 0 of size 20 wraps to 2^64 - 20, which converts back to -20.
int64_t CalculatePageOffset(int64_t page, int64_t page_size) {
  // Wrapping like the original 64-bit arithmetic, without signed-overflow UB.
  return static_cast<int64_t>((static_cast<uint64_t>(page) - 1) * static_cast<uint64_t>(page_size));
}

std::string MaskStr(std::string_view text) {
  if (text.empty()) return "";
  if (text.size() < 4) return "****";
  return "****" + std::string(text.substr(text.size() - 4));
}

bool StringInSlice(std::string_view text, const std::vector<std::string>& list) {
  for (const std::string& e : list) {
    if (e == text) return true;
  }
  return false;
}

std::string GetRootDomain(std::string_view host) {
  std::vector<std::string> labels = absl::StrSplit(absl::string_view(host.data(), host.size()), '.');
  if (labels.size() >= 3) {
    return labels[labels.size() - 2] + "." + labels.back();
  }
  return configs::Loaded().site.domain;
}

std::optional<int64_t> ParseDecimal(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Rejects both the empty text and a sign with no digits.
  if (i == text.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    const int digit = text[i] - '0';
    // Digits of a negative number are subtracted as they come, not negated at the end, so
    // INT64_MIN parses although its magnitude does not fit in int64_t.
    if (__builtin_mul_overflow(v, 10, &v) ||
        __builtin_add_overflow(v, negative ? -digit : digit, &v)) {
      return std::nullopt;
    }
  }
  return v;
}

}  // namespace kavrel::tools

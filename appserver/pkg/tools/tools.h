// Common tools of `web` and `scheduler`: addresses under the application origin, image-size
// suffixes, date texts, paging, masking, root domains and optional-value constructors.
// Image download: image_download.h. Prompt wildcard expansion: prompts.h.
//
// Init copies `cdn.suffix1024`, `cdn.suffix1280`, `cdn.suffix150`, `image.cropTo8` and
// `image.maxPixels` at start-up. The origin (`cdn.domain`) and `site.domain` are read from the
// process's settings (configs::Loaded()) at the moment of use, the port (APP_PORT_NUM) through the
// env package.
//
// Thread-safety: every function is safe from any thread once start-up is over.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace kavrel::configs {
struct CdnSettings;
struct ImageSettings;
}  // namespace kavrel::configs

namespace kavrel::tools {

// A suffix appended to an image address to ask for a size variant.
using CdnImageSuffix = std::string;

// Keeps the package's settings.
void Init(const configs::CdnSettings& cdn, const configs::ImageSettings& image);
const std::string& Suffix150();
bool CropTo8();

// The origin: `cdn.domain` with every ":" followed by digits replaced by ":" and APP_PORT_NUM.
std::string CdnOrigin();

// An address beginning with "http://" or "https://" unchanged; otherwise the origin followed by the
// address, with a "/" between them unless the address begins with one.
std::string AddCdnPrefix(std::string_view address);

// Replaces every native address prefix in `text` ("http://" + host and path up to a folder
// "/nativefile/" or "/nativeimage/") by "/nativefile/". A prefix never crosses a quote, whitespace
// or another "http://", so the function is safe on whole JSON bodies. Sets `*replaced` (when not
// null) to whether anything was replaced.
std::string ReplaceNativeAddresses(std::string_view text, bool* replaced = nullptr);

// ReplaceNativeAddresses followed by AddCdnPrefix when something was replaced; otherwise the
// address unchanged.
std::string ChangeNativeCdnPrefix(std::string_view address);

// Whether `given`, an image address as a request names it (a path under the origin, as answers
// show stored addresses, or an absolute address), is the stored result address `stored`: the same
// text, or the same once `given` is completed under the origin (AddCdnPrefix) and `stored` is
// completed and has its native prefix normalised (ChangeNativeCdnPrefix). An absolute `given` is
// taken as it stands, so the same path under another host names no stored image.
bool SameStoredImage(std::string_view stored, std::string_view given);

// The address followed by the suffix; an empty address stays empty.
std::string AddCdnImageSuffix(std::string_view address, std::string_view suffix);

// The address unchanged, for every limit.
absl::StatusOr<std::string> AddCdnImageSuffixByResolutionLimitation(std::string_view address,
                                                                   int resolution_limit);

// The 1024 suffix if the address ends with it, else the 1280 suffix if it ends with that, else
// none. (An unset suffix is empty, and every address ends with the empty text.)
std::optional<CdnImageSuffix> GetResolutionLimitationSuffix(std::string_view address);

// Local time as "2024-03-07 18:05:09".
std::string FormatDateTime(absl::Time t);
std::string FormatDateTime(std::chrono::system_clock::time_point t);
// Local date as "2024-03-07".
std::string FormatDate(absl::Time t);
std::string FormatDate(std::chrono::system_clock::time_point t);

// (page - 1) * page_size, without clamping.
int64_t CalculatePageOffset(int64_t page, int64_t page_size);

// "" stays ""; 4 bytes or more: "****" and the last 4 bytes; 1 to 3 bytes: "****".
std::string MaskStr(std::string_view text);

// Whether some element equals `text` byte for byte.
bool StringInSlice(std::string_view text, const std::vector<std::string>& list);

// A decimal integer as query values are read: an optional sign and digits, nothing else;
// nullopt otherwise (also beyond 64 bits).
std::optional<int64_t> ParseDecimal(std::string_view text);

// With 3 or more labels the last two joined by "."; otherwise the configured `site.domain`.
std::string GetRootDomain(std::string_view host);

inline std::optional<std::string> StringPtr(std::string v) { return std::optional<std::string>(std::move(v)); }
inline std::optional<int64_t> Int64Ptr(int64_t v) { return v; }
inline std::optional<double> Float64Ptr(double v) { return v; }

}  // namespace kavrel::tools

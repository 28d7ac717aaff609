/*
 * Decides whether an image address lies in the file store by comparing origins. OriginOf reduces a
 * URL to scheme, host and an explicit port, FileStoreOrigins collects the accepted ones from the
 * CDN and the settings, and FileStoreAddress looks for an exact match. The list is rebuilt on each
 * call.
 */
#include "appserver/pkg/tools/file_store_origins.h"

#include <cctype>

#include "appserver/pkg/configs/settings.h"
#include "appserver/pkg/configs/env.h"
#include "appserver/pkg/tools/tools.h"

namespace kavrel::tools {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::string> OriginOf(std::string_view url) {
  for (unsigned char c : url) {
    // Some URL parsers read a backslash as a slash and would see a different host, so such input
    // is refused outright.
    if (c <= 0x20 || c >= 0x7f || c == '\\') return std::nullopt;
  }
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme(url.substr(0, sep));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return std::nullopt;
  for (char c : authority) {
    // "@" is not in the set, so an address with user info before the host is refused.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok) return std::nullopt;
  }
  std::string host(authority);
  std::string port = scheme == "https" ? "443" : "80";
  const size_t colon = host.rfind(':');
  const size_t bracket = host.rfind(']');
  // In "[::1]" the last colon lies inside the brackets and the default port stays; in "[::1]:8080"
  // it follows them, and 8080 is split off.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    port = host.substr(colon + 1);
    host.resize(colon);
    if (port.empty()) return std::nullopt;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    while (port.size() > 1 && port.front() == '0') port.erase(0, 1);
  }
  if (host.empty()) return std::nullopt;
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme + "://" + host + ":" + port;
}

std::string FileStoreReadOrigin() {
  const std::string& host = configs::Loaded().fileserver.get_host;
  const std::string& port = env::AppPortNum();
  std::string out;
  for (size_t i = 0; i < host.size(); ++i) {
    // A colon before a digit starts a port, which is swapped for the app's own; the one in "://"
    // is copied as it is.
    if (host[i] == ':' && i + 1 < host.size() && IsDigit(host[i + 1])) {
      out += ":" + port;
      while (i + 1 < host.size() && IsDigit(host[i + 1])) ++i;
      continue;
    }
    out.push_back(host[i]);
  }
  return out;
}

std::vector<std::string> FileStoreOrigins() {
  std::vector<std::string> out;
  auto add = [&](const std::string& base) {
    // Bases that OriginOf refuses, such as an empty host, add nothing to the list.
    if (std::optional<std::string> o = OriginOf(base)) out.push_back(*o);
  };
  add(CdnOrigin());
  add(FileStoreReadOrigin());
  const configs::FileServerSettings& files = configs::Loaded().fileserver;
  for (const configs::FileStoreKindSettings* kind :
       {&files.upload, &files.text2img, &files.img2img, &files.segment_data,
        &files.inference_params}) {
    add(kind->get_host);
  }
  return out;
}

absl::StatusOr<std::string> FileStoreAddress(std::string_view image) {
  // The prefix goes on first, so the string checked is the one returned.
  const std::string url = AddCdnPrefix(image);
  std::optional<std::string> origin = OriginOf(url);
  if (origin) {
    for (const std::string& allowed : FileStoreOrigins()) {
      if (*origin == allowed) return url;
    }
  }
  return absl::InvalidArgumentError("image address outside the file store");
}

}  // namespace kavrel::tools

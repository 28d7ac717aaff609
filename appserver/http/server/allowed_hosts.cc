#include "appserver/http/server/allowed_hosts.h"

#include <algorithm>

namespace kavrel::http {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A name or an IPv4 address: letters, digits, '-', '.' and '_'.
bool IsName(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_';
  });
}

// An IPv6 address as written between brackets: hexadecimal digits, ':' and '.' (an embedded IPv4
// address), at least one ':'.
bool IsIpv6(std::string_view s) {
  return s.find(':') != std::string_view::npos && std::all_of(s.begin(), s.end(), [](char c) {
           return IsHex(c) || c == ':' || c == '.';
         });
}

struct Authority {
  std::string host;  // lower case, IPv6 without brackets
  std::optional<int> port;
};

// "name", "name:port", "[v6]" or "[v6]:port" and nothing else; the port is 1 to 5 digits up to
// 65535. Anything else ("localhost:x@rebind.example", "a b", "host:") is no authority.
std::optional<Authority> ParseAuthority(std::string_view text) {
  Authority a;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || !IsIpv6(text.substr(1, close - 1))) return std::nullopt;
    a.host = Lower(text.substr(1, close - 1));
    rest = text.substr(close + 1);
  } else {
    const std::string_view name = text.substr(0, text.find(':'));
    if (!IsName(name)) return std::nullopt;
    a.host = Lower(name);
    rest = text.substr(name.size());
  }
  if (rest.empty()) return a;
  const std::string_view digits = rest.substr(1);
  if (rest.front() != ':' || digits.empty() || digits.size() > 5 ||
      !std::all_of(digits.begin(), digits.end(), IsDigit)) {
    return std::nullopt;
  }
  const int port = std::stoi(std::string(digits));
  if (port > 65535) return std::nullopt;
  a.port = port;
  return a;
}

std::optional<int> DefaultPort(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

// "scheme://host[:port]", a lone "/" after it tolerated; the port filled in from the scheme.
std::optional<AllowedHosts::Origin> ParseOrigin(std::string_view text) {
  const size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;  // "null"
  const std::string_view scheme = text.substr(0, scheme_end);
  if (!IsAlpha(scheme.front()) || !std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.';
      })) {
    return std::nullopt;
  }
  std::string_view authority = text.substr(scheme_end + 3);
  if (!authority.empty() && authority.back() == '/') authority.remove_suffix(1);
  std::optional<Authority> a = ParseAuthority(authority);
  if (!a) return std::nullopt;
  AllowedHosts::Origin o{Lower(scheme), std::move(a->host), a->port};
  if (!o.port) o.port = DefaultPort(o.scheme);
  return o;
}

bool EveryInterface(std::string_view host) {
  return host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]";
}

}  // namespace

std::vector<std::string> AllowedHosts::Defaults(std::string_view listen_host) {
  std::vector<std::string> names = {"localhost", "127.0.0.1", "::1"};
  if (!EveryInterface(listen_host) &&
      std::find(names.begin(), names.end(), listen_host) == names.end()) {
    names.emplace_back(listen_host);
  }
  return names;
}

bool AllowedHosts::IsOrigin(std::string_view text) { return ParseOrigin(text).has_value(); }

AllowedHosts::AllowedHosts(std::vector<std::string> names, std::vector<std::string> origins)
    : allow_all_(names.empty()) {
  for (const std::string& n : names) {
    std::string name = Lower(n);
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
      name = name.substr(1, name.size() - 2);
    }
    if (!name.empty()) names_.push_back(std::move(name));
  }
  for (const std::string& text : origins) {
    if (std::optional<Origin> o = ParseOrigin(text)) origins_.push_back(*std::move(o));
  }
}

bool AllowedHosts::AllowsName(std::string_view name) const {
  return !name.empty() && std::find(names_.begin(), names_.end(), name) != names_.end();
}

bool AllowedHosts::AllowsHost(std::string_view host_header) const {
  if (AllowsAll()) return true;
  std::optional<Authority> host = ParseAuthority(host_header);
  return host && AllowsName(host->host);
}

bool AllowedHosts::AllowsOrigin(std::string_view origin, std::string_view host_header) const {
  if (AllowsAll()) return true;
  std::optional<Origin> o = ParseOrigin(origin);
  if (!o) return false;
  if (std::find(origins_.begin(), origins_.end(), *o) != origins_.end()) return true;
  // Same origin: the page was served from the very host and port this request was sent to. A
  // Host without a port was sent to the scheme's own port.
  std::optional<Authority> host = ParseAuthority(host_header);
  if (!host || !AllowsName(host->host) || (o->scheme != "http" && o->scheme != "https")) {
    return false;
  }
  return o->host == host->host && o->port == host->port.value_or(*DefaultPort(o->scheme));
}

}  // namespace kavrel::http

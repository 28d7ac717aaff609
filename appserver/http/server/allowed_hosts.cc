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

// The name of "name", "name:port", "[v6]" or "[v6]:port", lower-cased; empty when malformed.
std::string HostName(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return "";
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return "";
    return Lower(host.substr(1, close - 1));
  }
  const size_t colon = host.find(':');
  // A bare IPv6 address has several colons; a Host header never carries one without brackets.
  if (colon != std::string_view::npos && host.find(':', colon + 1) != std::string_view::npos) {
    return "";
  }
  return Lower(host.substr(0, colon));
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

AllowedHosts::AllowedHosts(std::vector<std::string> names) : allow_all_(names.empty()) {
  for (const std::string& n : names) {
    std::string name = Lower(n);
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
      name = name.substr(1, name.size() - 2);
    }
    if (!name.empty()) names_.push_back(std::move(name));
  }
}

bool AllowedHosts::AllowsName(std::string_view name) const {
  return !name.empty() && std::find(names_.begin(), names_.end(), name) != names_.end();
}

bool AllowedHosts::AllowsHost(std::string_view host_header) const {
  return AllowsAll() || AllowsName(HostName(host_header));
}

bool AllowedHosts::AllowsOrigin(std::string_view origin) const {
  if (AllowsAll()) return true;
  const size_t scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos) return false;  // "null" among others
  std::string_view authority = origin.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find('/'));
  if (authority.find('@') != std::string_view::npos) return false;
  return AllowsName(HostName(authority));
}

}  // namespace kavrel::http

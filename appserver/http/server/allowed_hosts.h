// The host names `web` answers for. Every request acts as the one fixed user, so a page that gets
// a browser to send requests here must not be served: a page on a rebinding domain (whose name
// resolves to this machine) sends its own name as Host, and a page of another site calling this
// address directly sends its own origin as Origin. Requests naming another host are refused.
//
//   AllowedHosts hosts(AllowedHosts::Defaults("127.0.0.1"));
//   hosts.AllowsHost("localhost:8080");               // true
//   hosts.AllowsHost("rebind.example:8080");          // false
//   hosts.AllowsOrigin("http://rebind.example");      // false
//   AllowedHosts({}).AllowsHost("anything");          // true: an empty list allows all
//
// Names are compared without letter case and without the port; an IPv6 address is written as in
// a URL ("[::1]:8080") or bare in the list ("::1").
//
// Thread-safety: immutable after construction.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavrel::http {

class AllowedHosts {
 public:
  // The loopback names and `listen_host` (when it names one address, not every interface).
  static std::vector<std::string> Defaults(std::string_view listen_host);

  // An empty list allows every host, for deployments behind a gateway that checks names itself.
  explicit AllowedHosts(std::vector<std::string> names);

  bool AllowsAll() const { return allow_all_; }
  // The value of a Host header: a name or address with an optional port. An empty one (no
  // header) is refused unless every host is allowed.
  bool AllowsHost(std::string_view host_header) const;
  // The value of an Origin header ("scheme://host[:port]"); "null" and anything unparsable are
  // refused unless every host is allowed.
  bool AllowsOrigin(std::string_view origin) const;

 private:
  bool AllowsName(std::string_view name) const;

  bool allow_all_;
  std::vector<std::string> names_;  // lower case, IPv6 without brackets
};

}  // namespace kavrel::http

// The host names `web` answers for, and the pages it lets call it. Every request acts as the one
// fixed user, so a page that gets a browser to send requests here must not be served: a page on
// a rebinding domain (whose name resolves to this machine) sends its own name as Host, and a page
// of another site, or of another port of this machine, calling this address directly sends its
// own origin as Origin. Requests naming another host, or coming from another origin, are refused.
//
//   AllowedHosts hosts(AllowedHosts::Defaults("127.0.0.1"), {"https://studio.example"});
//   hosts.AllowsHost("localhost:8080");                               // true
//   hosts.AllowsHost("rebind.example:8080");                          // false
//   hosts.AllowsHost("localhost:x@rebind.example");                   // false
//   hosts.AllowsOrigin("http://localhost:8080", "localhost:8080");    // true: same origin
//   hosts.AllowsOrigin("http://localhost:1234", "localhost:8080");    // false: another port
//   hosts.AllowsOrigin("https://studio.example", "localhost:8080");   // true: listed
//   AllowedHosts({}).AllowsHost("anything");                          // true: all allowed
//
// A Host header is a name or address and an optional numeric port, nothing else; an IPv6 address
// is written in brackets ("[::1]:8080"). Host names are compared without letter case and without
// the port; the list may write an IPv6 address bare ("::1") or in brackets.
//
// An origin is "scheme://host[:port]"; without a port it means the scheme's own (80 for http, 443
// for https). A request's Origin is allowed when it names exactly the host and port the request
// was sent to (its Host header: a page of this server, or of the gateway in front of it), with
// scheme http or https, or when it is one of the allowed origins (scheme, host and port equal).
//
// Thread-safety: immutable after construction.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::http {

class AllowedHosts {
 public:
  // The loopback names and `listen_host` (when it names one address, not every interface).
  static std::vector<std::string> Defaults(std::string_view listen_host);
  // Whether `text` is an origin as the list of allowed origins takes it.
  static bool IsOrigin(std::string_view text);

  // An empty `names` allows every host and every origin, for deployments behind a gateway that
  // checks names itself. `origins`: pages of other origins that may call this server; entries
  // that are not origins allow nothing.
  explicit AllowedHosts(std::vector<std::string> names, std::vector<std::string> origins = {});

  bool AllowsAll() const { return allow_all_; }
  // The value of a Host header. An empty one (no header) is refused unless every host is
  // allowed.
  bool AllowsHost(std::string_view host_header) const;
  // The value of an Origin header of a request whose Host header is `host_header`; "null" and
  // anything unparsable are refused unless every host is allowed.
  bool AllowsOrigin(std::string_view origin, std::string_view host_header) const;

  // An origin, scheme and host lower-cased, the port filled in where the scheme implies one.
  struct Origin {
    std::string scheme;
    std::string host;  // IPv6 without brackets
    std::optional<int> port;
    bool operator==(const Origin&) const = default;
  };

 private:
  bool AllowsName(std::string_view name) const;

  bool allow_all_;
  std::vector<std::string> names_;  // lower case, IPv6 without brackets
  std::vector<Origin> origins_;
};

}  // namespace kavrel::http

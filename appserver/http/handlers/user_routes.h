// The account routes.
//
//   GET  /api/user     the caller's profile: 16 keys, all always present
//   POST /api/logout   expires the login cookie (`site.cookieTokenKey`, domain: the root domain
//                      of `site.domain`, both read at start-up); data true
//
// Thread-safety: no state besides the start-up values.
#pragma once

#include "appserver/http/context.h"
#include "appserver/http/handler.h"

namespace kavrel::http {

class UserHandler : public Handler {
 public:
  void UserInfo(Context& c) const;
};

class LogoutHandler : public Handler {
 public:
  void Logout(Context& c) const;
};

// The display name of a user: the masked phone number; without one the e-mail, or for a user
// bound to Shopify whose e-mail holds "_", its second "_"-separated field.
std::string DisplayName(const std::string& phone_number, const std::string& email,
                        bool bound_to_shopify);

}  // namespace kavrel::http

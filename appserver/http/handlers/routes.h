// The route table of `web` (`setupRouter`): the global middleware and every route with its own
// middleware and handler.
//
//   auto server = http::NewWebServer();
//   http::InitRoutes(settings);       // start-up values of the handlers and the identity
//   http::SetupRouter(server->router());
//
// A new route is one line in the table of routes.cc (its handler lives in a file of its own).
//
// Thread-safety: start-up only.
#pragma once

#include "appserver/http/router.h"

namespace kavrel::configs {
struct Settings;
}  // namespace kavrel::configs

namespace kavrel::http {

// Keeps the start-up values of the middleware and the handlers and checks the prompt-suggestion
// address (a bad one stops the program).
void InitRoutes(const configs::Settings& settings);

void SetupRouter(Router& router);

}  // namespace kavrel::http

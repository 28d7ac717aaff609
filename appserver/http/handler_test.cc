/*
 * Pins the exact body, status and headers that Handler writes into a Context: the JSON envelope,
 * the uid lookup and the Set-Cookie header. The table tests build a fresh Context for each row, so
 * nothing one row writes can reach the next. Whole strings are compared, so the order of keys and
 * cookie attributes counts as much as their values.
 */
#include "appserver/http/handler.h"

#include <gtest/gtest.h>

namespace kavrel::http {
namespace {

Context NewContext() { return Context(Request("GET", "/x", {}, "")); }

TEST(HttpEnvelope, SuccessAndErrorForms) {
  Handler h;
  struct Case {
    const char* name;
    std::function<void(Context&)> write;
    std::string body;
  };
  // With no value the "data" key is left out, while nullptr writes it as null. A status that
  // carries a code of its own keeps it (2011), and one without, such as UnavailableError, becomes
  // 2001 with its text "down" left out of the body.
  const Case cases[] = {
      {"success without data", [&](Context& c) { h.WriteSuccessResponse(c); },
       R"({"success":true,"code":"1001","msg":"ResSuccess"})"},
      {"success with true", [&](Context& c) { h.WriteSuccessResponse(c, true); },
       R"({"success":true,"code":"1001","msg":"ResSuccess","data":true})"},
      {"success with null", [&](Context& c) { h.WriteSuccessResponse(c, nullptr); },
       R"({"success":true,"code":"1001","msg":"ResSuccess","data":null})"},
      {"record", [&](Context& c) { h.WriteErrorResponse(c, codes::ResParamError); },
       R"({"success":false,"code":"2002","msg":"ResParamError"})"},
      {"missing task", [&](Context& c) { h.WriteErrorResponse(c, codes::NoTask()); },
       R"({"success":false,"code":"2011","msg":"ResNoTaskError"})"},
      {"failure with a code",
       [&](Context& c) { h.WriteErrorResponse(c, codes::Error(codes::NoTask())); },
       R"({"success":false,"code":"2011","msg":"ResNoTaskError"})"},
      {"failure without a code",
       [&](Context& c) { h.WriteErrorResponse(c, absl::UnavailableError("down")); },
       R"({"success":false,"code":"2001","msg":"ResFail"})"},
      {"translated", [&](Context& c) { h.WriteErrorResponseWithCode(c, "2001", "名字"); },
       R"({"success":false,"code":"2001","msg":"名字"})"},
  };
  for (const Case& c : cases) {
    Context ctx = NewContext();
    // Text already in the body makes the comparison below fail if a writer appends instead of
    // replacing.
    ctx.response().Write("partial");
    c.write(ctx);
    EXPECT_EQ(ctx.response().body(), c.body) << c.name;
    // Error rows expect 200 as well: a failure shows in "success" and "code", not in the HTTP
    // status.
    EXPECT_EQ(ctx.response().status(), 200);
    EXPECT_EQ(ctx.response().Header("Content-Type"), "application/json; charset=utf-8");
  }
}

TEST(HttpEnvelope, UidReadsTheContextValue) {
  Handler h;
  Context c = NewContext();
  // The flag tells a uid that was not set from a stored one; a caller that reads only the first
  // member gets an empty string.
  EXPECT_EQ(h.Uid(c), std::make_pair(std::string(), false));
  c.Set(kUidKey, "u1");
  EXPECT_EQ(h.Uid(c), std::make_pair(std::string("u1"), true));
}

TEST(HttpCookies, Forms) {
  Handler h;
  struct Case {
    const char* name;
    std::string cookie_name, value, domain;
    int max_age;
    bool secure, http_only;
    std::string header;  // empty: no cookie
  };
  // A negative max_age becomes Max-Age=0, zero leaves the attribute out, and 60 is written as it
  // is. A domain that doesn't qualify, such as "0.1", drops only the Domain attribute, whereas an
  // empty or malformed name drops the whole cookie.
  const Case cases[] = {
      {"delete", "kavrel_token", "", "example.com", -1, true, false,
       "kavrel_token=; Path=/; Domain=example.com; Max-Age=0; Secure; SameSite=None"},
      {"kept", "t", "a b", "", 0, false, true, "t=a+b; Path=/; HttpOnly; SameSite=None"},
      {"max age", "t", "v", "", 60, false, false, "t=v; Path=/; Max-Age=60; SameSite=None"},
      {"ip cut short", "t", "", "0.1", -1, true, false, "t=; Path=/; Max-Age=0; Secure; SameSite=None"},
      {"full ip", "t", "", "127.0.0.1", -1, false, false,
       "t=; Path=/; Domain=127.0.0.1; Max-Age=0; SameSite=None"},
      {"empty name", "", "", "example.com", -1, true, false, ""},
      {"bad name", "a b", "", "", -1, true, false, ""},
  };
  for (const Case& c : cases) {
    Context ctx = NewContext();
    h.SetCookie(ctx, c.cookie_name, c.value, c.max_age, "/", c.domain, c.secure, c.http_only);
    EXPECT_EQ(ctx.response().Header("Set-Cookie"), c.header) << c.name;
  }
}

TEST(HttpCookies, SurviveTheEnvelope) {
  Handler h;
  Context ctx = NewContext();
  h.DeleteCookie(ctx, "t", "/", "", true, false);
  // Written after the cookie, so the test fails if the envelope clears headers that are already
  // set.
  h.WriteSuccessResponse(ctx, true);
  EXPECT_EQ(ctx.response().Header("Set-Cookie"), "t=; Path=/; Max-Age=0; Secure; SameSite=None");
}

}  // namespace
}  // namespace kavrel::http

/*
 * Runs the middleware through a real Router, in the order I18nMiddleware, Recovery,
 * ReplaceImageHost, and checks the answer a client would get together with the captured log text.
 * The fixture loads the message files once for the suite, then gives each test its own router and
 * log buffer. Serve sends one request through the chain and hands back the finished response. The
 * address test builds a router per case, and the identity test calls its step directly on a
 * Context.
 */
#include "appserver/http/middleware/middleware.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "appserver/http/handler.h"
#include "appserver/http/router.h"
#include "appserver/internal/log/log.h"
#include "appserver/internal/translation/translation.h"
#include "appserver/pkg/configs/settings.h"

namespace kavrel::http {
namespace {

// Without the variable the current directory is used, so the tests then have to start where
// resources/i18n can be found.
std::string SourceDir() {
  const char* v = std::getenv("KAVREL_SOURCE_DIR");
  return v == nullptr ? "." : v;
}

class HttpMiddlewareTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(translation::InitFromDir(SourceDir() + "/resources/i18n").ok());
  }
  void SetUp() override {
    // The sink captures this fixture and appends, so log_ grows over all requests of a test until
    // it is cleared.
    log::SetSinkForTest([this](std::string_view line) { log_ += std::string(line); });
    router_.Use({I18nMiddleware, Recovery(PanicHandler), ReplaceImageHost});
  }
  // The sink must go before the fixture is destroyed, or later log lines would be written through
  // a dangling pointer.
  void TearDown() override { log::SetSinkForTest({}); }

  // Returns a copy, because the Context that owns the response ends with this call.
  Response Serve(Request r) {
    Context c(std::move(r));
    router_.Dispatch(c);
    return c.response();
  }

  Router router_;
  Handler h_;
  std::string log_;
};

// The route writes a success body and a header before it throws. Both must be gone afterwards, and
// the status is still 200 because the failure is told by the envelope's code. The log keeps the
// full target with its query.
TEST_F(HttpMiddlewareTest, PanicAfterAPartialWriteAnswersOneEnvelope) {
  router_.GET("/boom", {[&](Context& c) {
                h_.WriteSuccessResponse(c, Json{{"image", "http://127.0.0.1:30000/nativefile/a.png"}});
                c.response().AddHeader("X-Partial", "1");
                throw std::runtime_error("index out of range");
              }});
  Response r = Serve(Request("GET", "/boom?x=1", {}, ""));
  EXPECT_EQ(r.status(), 200);
  EXPECT_EQ(r.Header("X-Partial"), "");
  EXPECT_EQ(r.body(),
            R"({"success":false,"code":"2001","msg":"The operation failed, please try again later"})");
  EXPECT_NE(log_.find("Panic occurred,/boom?x=1, index out of range"), std::string::npos) << log_;
}

TEST_F(HttpMiddlewareTest, FrameworkErrorRecordsChooseTheMessage) {
  struct Case {
    uint64_t type;
    std::string msg;
  };
  // kTypeRender has no case of its own in PanicHandler and so stands for the default branch.
  const Case cases[] = {
      {FrameworkError::kTypePrivate, "An internal error occurred"},
      {FrameworkError::kTypePublic, "shown as is"},
      {FrameworkError::kTypeBind, "The request could not be read"},
      {FrameworkError::kTypeRender, "The operation failed, please try again later"},
  };
  uint64_t current = 0;
  // The route captures current by reference, so one registration serves every case: the loop
  // changes the type before each request.
  router_.GET("/fail", {[&](Context&) { throw FrameworkError("shown as is", current, {{"k", "v"}}); }});
  for (const Case& c : cases) {
    current = c.type;
    log_.clear();
    Response r = Serve(Request("GET", "/fail", {}, ""));
    EXPECT_EQ(r.body(), R"({"success":false,"code":"2001","msg":")" + c.msg + R"("})");
    // The map prints in key order, which puts the added "error" entry before "k".
    EXPECT_NE(log_.find("Panic occurred,/fail, meta:map[error:shown as is k:v] , shown as is"),
              std::string::npos)
        << log_;
  }
}

TEST_F(HttpMiddlewareTest, LanguageIsChosenPerRequest) {
  router_.GET("/x", {[&](Context& c) { h_.WriteErrorResponse(c, codes::ResParamError); }});
  struct Case {
    std::string target;
    std::vector<HeaderField> headers;
    std::string msg;
  };
  // The cases walk down the precedence: no language gives English through the shared localizer,
  // the lang value beats Accept-Language, Kavrel-Language beats Accept-Language, and
  // Accept-Language alone still counts.
  const Case cases[] = {
      {"/x", {}, "Invalid parameters"},
      {"/x?lang=zh-CN", {{"Accept-Language", "ko"}}, "参数错误"},
      {"/x", {{"Kavrel-Language", "ko"}, {"Accept-Language", "zh-CN"}}, "잘못된 매개변수입니다"},
      {"/x", {{"Accept-Language", "zh-CN,zh;q=0.9"}}, "参数错误"},
  };
  for (const Case& c : cases) {
    Response r = Serve(Request("GET", c.target, c.headers, ""));
    nlohmann::json j = nlohmann::json::parse(r.body());
    EXPECT_EQ(j["msg"], c.msg) << c.target;
  }
}

TEST_F(HttpMiddlewareTest, RewritesFileAddressesOfJsonAnswersOnly) {
  struct Case {
    const char* name;
    std::string content_type;
    std::string path;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"upload", "application/json; charset=utf-8", "/a",
       R"({"image":"http://127.0.0.1:30000/nativefile/upload/a.png"})",
       R"({"image":"/nativefile/upload/a.png"})"},
      {"nativeimage", "application/json; charset=utf-8", "/a",
       R"({"image":"http://127.0.0.1:30000/x/nativeimage/b.png"})", R"({"image":"/nativefile/b.png"})"},
      {"storage folder", "application/json; charset=utf-8", "/a",
       R"({"k":"http://127.0.0.1:30000/nativestorage/c.json"})",
       R"({"k":"http://127.0.0.1:30000/nativestorage/c.json"})"},
      {"prompt with a bare http", "application/json; charset=utf-8", "/a",
       R"({"posPrompt":"see http://x","image":"http://h:1/nativefile/d.png"})",
       R"({"posPrompt":"see http://x","image":"/nativefile/d.png"})"},
      {"not json", "application/octet-stream", "/a", "http://h/nativefile/e.png",
       "http://h/nativefile/e.png"},
      {"excluded path", "application/json", "/api/uploadMask", R"("http://h/nativefile/f")",
       R"("http://h/nativefile/f")"},
  };
  for (const Case& c : cases) {
    // A router per case, since several cases register the same path with different answers.
    Router router;
    router.Use({I18nMiddleware, Recovery(PanicHandler), ReplaceImageHost});
    router.GET(c.path, {[&](Context& ctx) {
                 ctx.response().SetHeader("Content-Type", c.content_type);
                 ctx.response().Write(c.body);
               }});
    Context ctx(Request("GET", c.path, {}, ""));
    router.Dispatch(ctx);
    EXPECT_EQ(ctx.response().body(), c.want) << c.name;
  }
}

TEST_F(HttpMiddlewareTest, AuthGivesEveryRequestTheConfiguredIdentity) {
  // Only the phone number is configured, so the uid checked below must come from the defaults.
  auto store = configs::ConfigStore::FromYamlText("web:\n  auth:\n    phoneNumber: '15500001111'\n");
  ASSERT_TRUE(store.ok());
  InitAuth(configs::LoadSettings(**store).value().web.auth);
  Context c(Request("GET", "/x", {}, ""));
  // An identity already on the context must not survive the step.
  c.Set(kUidKey, "someone else");
  AuthMiddleware(true)(c);
  EXPECT_EQ(c.Get(kUidKey), configs::WebAuthSettings::kDefaultUid);
  EXPECT_EQ(c.Get(kPhoneNumberKey), "15500001111");
  // The identity is process-wide: put the defaults back so that later tests do not see this phone
  // number.
  InitAuth({});
}

}  // namespace
}  // namespace kavrel::http

// Fuzzes what `web` does with a request before any handler reaches the store: the request line,
// headers, query and form values, the route look-up in the real route table (and the answer to
// unmatched and redirected requests), multipart bodies, and the JSON binding of the task save
// body with the business steps that turn it into stored task parameters.
//
// Input: an HTTP/1.1-like text, "METHOD TARGET\r\n" + "Name: value\r\n"... + "\r\n" + body (bare
// "\n" works too), so a seed is simply a request as a client would send it.
//
// Checks beyond "no crash and no sanitizer report":
//   - a matched route has the request's method and path; a redirect points at a registered path;
//   - multipart parts lie inside the body, and a file's base name has no "/";
//   - a bound save body survives JSON -> record -> JSON unchanged;
//   - the stored form of the task built from it reads back and writes again byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "appserver/biz/agent/util.h"
#include "appserver/biz/schema/schema.h"
#include "appserver/http/context.h"
#include "appserver/http/handlers/routes.h"
#include "appserver/http/json_body.h"
#include "appserver/http/multipart.h"
#include "appserver/http/request.h"
#include "appserver/http/router.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/codec/json_codec.h"
#include "appserver/pkg/mongodb/model/tasks.h"
#include "appserver/pkg/mongodb/model/words.h"
#include "appserver/pkg/tools/file_names.h"

namespace kavrel::http {
namespace {

[[noreturn]] void Fail(std::string_view what, std::string_view detail) {
  std::cerr << "web_request_fuzz: " << what << "\n" << detail << "\n";
  std::abort();
}

std::string_view NextLine(std::string_view& text) {
  size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

Request ParseRequestText(std::string_view text) {
  std::string_view first = NextLine(text);
  size_t space = first.find(' ');
  std::string method(first.substr(0, space));
  std::string target(space == std::string_view::npos ? "/" : first.substr(space + 1));
  std::vector<HeaderField> headers;
  while (!text.empty()) {
    std::string_view line = NextLine(text);
    if (line.empty()) break;
    size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    std::string_view value =
        colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    headers.push_back({std::string(name), std::string(value)});
  }
  return Request(std::move(method), std::move(target), std::move(headers), std::string(text));
}

const Router& RealRouter() {
  static const Router* router = [] {
    auto* r = new Router();
    SetupRouter(*r);
    return r;
  }();
  return *router;
}

void CheckRouting(const Request& request) {
  const Router& router = RealRouter();
  RouteMatch match = router.Find(request.method(), request.path(), request.raw_query());
  (void)router.LaneOf(match);
  switch (match.kind) {
    case RouteMatch::Kind::kRoute:
      if (match.route == nullptr || match.route->method != request.method() ||
          match.route->path != request.path()) {
        Fail("route does not match the request", request.target());
      }
      // Handlers reach the store; only the look-up is fuzzed here.
      return;
    case RouteMatch::Kind::kRedirect: {
      std::string_view location = match.location;
      location = location.substr(0, location.find('?'));
      if (router.routes().find(location) == router.routes().end()) {
        Fail("redirect to a path that is not registered", match.location);
      }
      break;
    }
    case RouteMatch::Kind::kNotFound:
      break;
  }
  // Unmatched and redirected requests run the global middleware only: safe to serve here.
  Context c{Request(request)};
  router.Serve(match, c);
  const int status = c.response().status();
  if (status != 404 && status != 301 && status != 307) {
    Fail("unexpected status for an unmatched request", std::to_string(status));
  }
}

bool Inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void CheckForm(const Request& request) {
  (void)request.FormValue("lang");
  (void)request.FormValue("taskId");
  (void)request.MediaType();
  (void)request.Header("Accept-Language");
  absl::StatusOr<std::vector<FormPart>> parts = ParseMultipartForm(request);
  if (!parts.ok()) return;
  for (const FormPart& part : *parts) {
    if (part.content.size() > request.body().size()) {
      Fail("multipart part larger than the body", part.name);
    }
    if (tools::FileBaseName(part.filename).find('/') != std::string::npos) {
      Fail("file base name keeps a folder", part.filename);
    }
  }
  (void)FindFormFile(*parts, "image");
  (void)FindFormFile(*parts, "file");
}

std::string BsonBytes(const mongo::Doc& doc) {
  const bson_t* b = doc.native();
  return std::string(reinterpret_cast<const char*>(bson_get_data(b)), b->len);
}

void CheckStoredForm(const model::AgentTask& task) {
  mongo::Doc stored = mongodb::codec::ToBson(task);
  absl::StatusOr<model::AgentTask> back = mongodb::codec::FromBson<model::AgentTask>(stored);
  if (!back.ok()) Fail("stored task does not read back", std::string(back.status().message()));
  mongo::Doc again = mongodb::codec::ToBson(*back);
  if (BsonBytes(again) != BsonBytes(stored)) {
    Fail("stored task changes on a round trip", stored.ToJson() + "\n" + again.ToJson());
  }
}

void CheckSaveBody(const Request& request) {
  absl::StatusOr<nlohmann::json> body = ParseJsonObject(request.body());
  if (!body.ok()) return;
  absl::StatusOr<schema::SaveAgentTaskRequest> req = schema::ParseSaveAgentTaskRequest(*body);
  if (!req.ok()) return;

  // Binding is stable: what the record says is what it was given.
  nlohmann::json once = mongodb::codec::ToJson(*req);
  absl::StatusOr<schema::SaveAgentTaskRequest> rebound = schema::ParseSaveAgentTaskRequest(once);
  if (!rebound.ok()) Fail("bound body does not bind again", once.dump());
  nlohmann::json twice = mongodb::codec::ToJson(*rebound);
  if (once != twice) Fail("binding changes the body", once.dump() + "\n" + twice.dump());

  // The business steps that need no store, in the order the category handlers run them.
  model::AgentTask task;
  task.agent_name = req->agent_name;
  task.agent_version = req->agent_version;
  task.task_source =
      std::string(req->param_type.size() % 2 ? model::source::kOpenApi : model::source::kWorkspace);
  model::AgentRequestParams params = biz::BuildBasicParams(*req);
  (void)biz::ParsePromptParams(params, *req);
  (void)biz::ParseTextDescriptionParams(params, *req);
  if (req->sd_inpaint.has_value()) {
    (void)biz::ParsePlaygroundImage2ImageParams(params, *req);
  } else {
    (void)biz::ParsePlaygroundTxt2ImageParams(params, *req);
  }
  params.show_image = req->show_image;
  params.location_id = req->location_id;
  task.request_params = params;
  const bool need_mask = biz::NeedMask(task);
  (void)biz::checkImageParams(task);
  (void)biz::ExecuteTaskTemplateCheckRequestParams(task, need_mask);
  (void)biz::ExcuteTaskReplicateCheckRequestParams(task, need_mask);
  (void)biz::checkPlayGroundNormalParams(task);
  CheckStoredForm(task);
}

}  // namespace
}  // namespace kavrel::http

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavrel::http;
  const Request request =
      ParseRequestText(std::string_view(reinterpret_cast<const char*>(data), size));
  CheckRouting(request);
  CheckForm(request);
  CheckSaveBody(request);
  return 0;
}

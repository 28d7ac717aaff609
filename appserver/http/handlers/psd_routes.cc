/*
 * Turns a finished execution into a PSD download. DownloadPsd loads the execution and checks its
 * owner, then BuildParams collects the task's name and the first result of each unit from MongoDB
 * into a JSON request. GetPsdContent posts that to the PSD service and returns the file's bytes,
 * and AttachmentDisposition makes a header value from the task name. The download headers are set
 * only once the file is in hand, so a failure at an earlier step can still be answered with the
 * JSON envelope.
 */
#include "appserver/http/handlers/psd_routes.h"

#include <chrono>
#include <vector>

#include "absl/time/clock.h"
#include "appserver/http/handlers/upscale_routes.h"
#include "appserver/internal/log/log.h"
#include "appserver/pkg/agent/agent_task_service.h"
#include "appserver/pkg/common/sprintf.h"
#include "appserver/pkg/configs/env.h"
#include "appserver/pkg/configs/settings.h"
#include "appserver/pkg/tools/file_store_origins.h"
#include "appserver/pkg/httpclient/httpclient.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/mongodb/model/words.h"
#include "base/context.h"

namespace kavrel::http {
namespace {

using mongo::Doc;

// Applies to the call to the PSD service; running out of time reaches the client as ResFail.
constexpr std::chrono::seconds kPsdTimeout{10};

}  // namespace

std::string FileStoreReadOrigin() { return tools::FileStoreReadOrigin(); }

namespace {

// `buildParams`.
absl::StatusOr<nlohmann::json> BuildParams(const model::AgentTaskExecution& e) {
  if (e.status != model::execution_status::kSuccess) {
    return absl::FailedPreconditionError("execution is not finished");
  }
  // The execution holds the task's id as hex text, while "_id" is an ObjectId, so it has to be
  // converted before the query. Malformed text ends here.
  absl::StatusOr<mongo::ObjectId> task_id = mongo::ObjectId::FromHex(e.task_id);
  if (!task_id.ok()) {
    log::Errorf("download psd,whlie building params to object error, error:%v, taskId:%v",
                task_id.status(), e.task_id);
    return task_id.status();
  }
  absl::StatusOr<std::optional<Doc>> task = mongodb::MainDB().agent_task.FindOne(
      mongo::Background(), Doc{{"_id", *task_id}}, {.projection = Doc{{"name", 1}}});
  // A query that finds nothing succeeds with an empty optional. Making it an error lets the next
  // branch handle both cases and keeps the dereference of `task` below from reaching an empty
  // value.
  if (task.ok() && !task->has_value()) task = mongodb::ErrNoDocuments();
  if (!task.ok()) {
    log::Errorf("download psd,whlie find task error, error:%v, taskId:%v", task.status(), e.task_id);
    return task.status();
  }
  // A task without a name doesn't stop the download: the file is then called "kavrel-.psd".
  const std::string task_name = (*task)->GetUtf8("name").value_or("");
  // Units refer to their execution by hex text, not by ObjectId. The projection loads only
  // "results", so the other fields of the decoded unit can't be relied on.
  absl::StatusOr<mongo::Cursor> cursor = mongodb::MainDB().agent_task_execution_unit.Find(
      mongo::Background(), Doc{{"executionId", e.id.ToHex()}},
      {.projection = Doc{{"results", 1}}});
  if (!cursor.ok()) {
    log::Errorf("AgentTaskExecutionCol.FindOne Error: %v", cursor.status());
    return cursor.status();
  }
  std::vector<std::string> generated;
  while (true) {
    absl::StatusOr<std::optional<Doc>> doc = cursor->Next();
    if (!doc.ok()) {
      log::Errorf("Decode Error: %v", doc.status());
      return doc.status();
    }
    // An empty optional marks the end of the cursor, as distinct from the read error handled
    // above.
    if (!doc->has_value()) break;
    absl::StatusOr<model::AgentTaskExecutionUnit> unit =
        mongodb::codec::FromBson<model::AgentTaskExecutionUnit>(**doc);
    if (!unit.ok()) {
      log::Errorf("Decode Error: %v", unit.status());
      return unit.status();
    }
    // front() needs an element, so a single unit without results fails the whole download instead
    // of leaving a picture out.
    if (unit->results.empty()) return absl::FailedPreconditionError("a unit has no result");
    generated.push_back(unit->results.front().final_image);
  }
  // Reached when the execution has no units, since the loop then adds nothing and reports no
  // error.
  if (generated.empty()) {
    log::Errorf("download psd, generatedImageUrls count is 0");
    return absl::FailedPreconditionError("no generated image");
  }
  // All four keys are sent even when there is no source picture or mask; those two are then empty
  // strings. The generated addresses go out as stored, whereas show_image gets the file store's
  // origin put in front.
  nlohmann::json req = {{"originalImageUrl", ""},
                        {"mask", ""},
                        {"generatedImageUrls", generated},
                        {"taskName", task_name}};
  if (e.request_params.has_value()) {
    if (e.request_params->show_image.has_value()) {
      req["originalImageUrl"] = FileStoreReadOrigin() + *e.request_params->show_image;
    }
    if (e.request_params->mask_base64.has_value()) req["mask"] = *e.request_params->mask_base64;
  }
  return req;
}

// `getPsdContent`.
absl::StatusOr<std::string> GetPsdContent(const nlohmann::json& request) {
  // By default dump() throws on invalid UTF-8. With `replace`, a damaged byte in a name becomes
  // U+FFFD and the request still goes out.
  const std::string body =
      request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  absl::StatusOr<httpclient::Response> answer = httpclient::Do(
      kavrel::Context::Background(), {.method = "POST",
                              .url = configs::Loaded().services.psd_server,
                              .headers = {{"Content-Type", "application/json"}},
                              .body = body,
                              .timeout = kPsdTimeout});
  if (!answer.ok()) {
    log::Errorf("Request Error: %v", answer.status());
    return answer.status();
  }
  // Without this check the text of an error page would be delivered to the user as the PSD file.
  if (answer->status != 200) {
    absl::Status err = absl::UnavailableError("request not success," + answer->status_text);
    log::Errorf("got error http response code while doing download psd request , responseStatus:%v,err:%v",
                answer->status_text, err);
    return err;
  }
  return std::move(answer->body);
}

// The characters that may stand unescaped in a `filename*` value. Bytes from 0x80 up fall through
// to false, which relies on the parameter being unsigned.
bool IsAttrChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '&': case '+': case '-': case '.': case '^': case '_':
    case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

// Gives the name twice: a plain ASCII form for clients that don't know `filename*`, and the exact
// name as percent-encoded UTF-8. For the name a "é the plain form is kavrel-a ___.psd and the
// encoded one is kavrel-a%20%22%C3%A9.psd.
std::string AttachmentDisposition(std::string_view name) {
  static const char* kHex = "0123456789ABCDEF";
  std::string quoted;
  std::string encoded;
  for (unsigned char ch : name) {
    if (ch < 0x20 || ch == 0x7f) continue;  // no header splitting, no hidden bytes
    // A quote or backslash would end or escape the quoted string, so each becomes "_". Replacement
    // works byte by byte, so é, two bytes long, gives two underscores.
    quoted.push_back(ch >= 0x80 || ch == '"' || ch == '\\' ? '_' : static_cast<char>(ch));
    if (IsAttrChar(ch)) {
      encoded.push_back(static_cast<char>(ch));
    } else {
      encoded.push_back('%');
      // High four bits first: 0xC3 gives "C" and then "3". The shift and mask index the table
      // correctly only because `ch` is unsigned.
      encoded.push_back(kHex[ch >> 4]);
      encoded.push_back(kHex[ch & 15]);
    }
  }
  return "attachment; filename=\"kavrel-" + quoted + ".psd\"; filename*=UTF-8''kavrel-" +
         encoded + ".psd";
}

void PsdHandler::DownloadPsd(Context& c) const {
  const std::string execution_id = c.request().QueryOr("executionId");
  const std::string uid = Uid(c).first;
  log::Infof("Doing downloadPsd request. uid:%v, executionId:%v", uid, execution_id);
  if (execution_id.empty()) return WriteErrorResponse(c, codes::ResParamError);
  absl::StatusOr<model::AgentTaskExecution> execution =
      agent::AgentTaskService().GetTaskExecution(mongo::Background(), execution_id);
  if (!execution.ok()) return WriteErrorResponse(c, codes::ResParamError);
  // Checked before BuildParams, so nothing of another user's task is read or sent to the PSD
  // service.
  if (execution->uid != uid) return WriteErrorResponse(c, codes::ResDenial);
  absl::StatusOr<nlohmann::json> request = BuildParams(*execution);
  if (!request.ok()) return WriteErrorResponse(c, codes::ResFail);
  absl::StatusOr<std::string> file = GetPsdContent(*request);
  if (!file.ok()) return WriteErrorResponse(c, codes::ResFail);
  // BuildParams has already loaded the name, which saves a second query. It sets this key on each
  // successful return, so get() finds a string.
  const std::string task_name = (*request)["taskName"].get<std::string>();
  Response& res = c.response();
  res.SetHeader("Cache-Control", "must-revalidate");
  res.SetHeader("Expires", "0");
  res.SetHeader("Pragma", "public");
  res.SetHeader("Last-Modified", HttpDate(absl::Now()));
  res.SetHeader("Content-Description", "File Transfer");
  res.SetHeader("Content-Disposition", AttachmentDisposition(task_name));
  res.SetHeader("Content-Type", "application/octet-stream");
  res.SetHeader("Content-Transfer-Encoding", "binary");
  res.SetStatus(200);
  // The file's bytes become the whole body, without an envelope; they are moved to avoid copying a
  // large file.
  res.mutable_body() = *std::move(file);
}

}  // namespace kavrel::http

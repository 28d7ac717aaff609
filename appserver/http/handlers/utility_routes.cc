/*
 * Answers small side requests by reading a local file, asking the task queries, or fetching JSON
 * from an outside service and passing on chosen fields. The relays share one path: build the
 * address from the settings, fetch it, decode the body with DecodeAnswer into a record declared
 * here, and copy that record into the reply. A failure at any step is logged or printed, and the
 * client gets the general failure answer. ParseUrl is a hand-written URL check used by the prompt
 * route on each request and by the start-up check of the suggestion address.
 */
#include "appserver/http/handlers/utility_routes.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "appserver/internal/log/log.h"
#include "appserver/pkg/agent/agent_queries.h"
#include "appserver/pkg/agent/agent_task_service.h"
#include "appserver/pkg/configs/settings.h"
#include "appserver/pkg/httpclient/httpclient.h"
#include "appserver/pkg/mongodb/codec/json_codec.h"

namespace kavrel::http {
namespace {

using mongodb::codec::F;

// The members' initial values are what LogInfo answers when the file holds a JSON null, so consent
// then reads as not given.
struct LogInfoRecord {
  std::string version;
  std::string did;
  bool agreed = false;
  bool log_agreed = false;
};
constexpr auto CodecFields(const LogInfoRecord*) {
  return std::make_tuple(F("version", &LogInfoRecord::version), F("did", &LogInfoRecord::did),
                         F("agreed", &LogInfoRecord::agreed), F("logAgreed", &LogInfoRecord::log_agreed));
}

struct PromptResponse {
  // Optional keeps "no list" apart from an empty list; NativePromptRecommand answers null for the
  // first and [] for the second.
  std::optional<std::vector<std::string>> data;
};
constexpr auto CodecFields(const PromptResponse*) {
  return std::make_tuple(F("data", &PromptResponse::data));
}

struct GpuInfo {
  std::string gpu_make;
  std::string gpu_utilization;
  std::string vram_usage;
};
constexpr auto CodecFields(const GpuInfo*) {
  return std::make_tuple(F("GpuMake", &GpuInfo::gpu_make),
                         F("GpuUtilization", &GpuInfo::gpu_utilization),
                         F("vramUsage", &GpuInfo::vram_usage));
}

// The JSON names in CodecFields are used to read the web UI's answer, and Progress writes the same
// names by hand, so a new field has to be added in both places.
struct ProgressState {
  bool skipped = false;
  bool interrupted = false;
  std::string job;
  int64_t job_count = 0;
  std::string job_timestamp;
  int64_t job_no = 0;
  int64_t sampling_step = 0;
  int64_t sampling_steps = 0;
};
constexpr auto CodecFields(const ProgressState*) {
  using S = ProgressState;
  return std::make_tuple(F("skipped", &S::skipped), F("interrupted", &S::interrupted),
                         F("job", &S::job), F("job_count", &S::job_count),
                         F("job_timestamp", &S::job_timestamp), F("job_no", &S::job_no),
                         F("sampling_step", &S::sampling_step),
                         F("sampling_steps", &S::sampling_steps));
}

struct ProgressResponse {
  double progress = 0;
  double eta_relative = 0;
  ProgressState state;
  // Decoded but not copied into the reply that Progress builds.
  std::optional<std::string> current_image;
  std::optional<std::string> textinfo;
};
constexpr auto CodecFields(const ProgressResponse*) {
  using R = ProgressResponse;
  return std::make_tuple(F("progress", &R::progress), F("eta_relative", &R::eta_relative),
                         F("state", &R::state), F("current_image", &R::current_image),
                         F("textinfo", &R::textinfo));
}

// A JSON answer of an outside service read into a record; a null answer leaves it empty.
template <typename T>
absl::StatusOr<T> DecodeAnswer(std::string_view body) {
  // With exceptions off, a syntax error comes back as a discarded value, which must be tested
  // before the value is used.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return absl::InvalidArgumentError("invalid JSON answer");
  if (j.is_null()) return T{};
  return mongodb::codec::FromJson<T>(j);
}

// The cast matters where char is signed: the byte 0xC3 would otherwise be -61, fall below 0x20 and
// make UTF-8 text count as control characters.
bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

void HealthStatus(Context& c) {
  c.response().SetStatus(200);
  c.response().SetHeader("Content-Type", kTextContentType);
  c.response().Write("SUCCESS");
}

void NativeLogHandler::Log(Context& c) const { WriteSuccessResponse(c); }

void NativeLogHandler::LogInfo(Context& c) const {
  char buf[4096];
  // readlink writes no terminating NUL, so the text is built below from the returned length.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) {
    log::Errorf("get exePath failed, err: %v", std::string("readlink /proc/self/exe failed"));
    return WriteErrorResponse(c, codes::ResFail);
  }
  std::string dir(buf, static_cast<size_t>(n));
  // Each round drops the last path component: "/srv/app/bin/tool/server" becomes
  // "/srv/app/bin/tool", then "/srv/app/bin", then "/srv/app". A path directly under the root
  // stops at "/", and one without a slash becomes ".".
  for (int i = 0; i < 3; ++i) {
    size_t slash = dir.find_last_of('/');
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
  }
  // The root is replaced by an empty text so that the path does not begin with two slashes.
  const std::string path = (dir == "/" ? "" : dir) + "/resources/.logInfo.json";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    log::Errorf("read logInfo failed, err: %v", "open " + path + ": no such file or directory");
    return WriteErrorResponse(c, codes::ResFail);
  }
  std::stringstream text;
  text << in.rdbuf();
  absl::StatusOr<LogInfoRecord> info = DecodeAnswer<LogInfoRecord>(text.str());
  if (!info.ok()) {
    log::Errorf("parse JSON failed, err: %v", info.status());
    return WriteErrorResponse(c, codes::ResFail);
  }
  WriteSuccessResponse(c, Json{{"version", info->version},
                               {"did", info->did},
                               {"agreed", info->agreed},
                               {"logAgreed", info->log_agreed}});
}

void DownloadImgNameHandler::DownloadImgName(Context& c) const {
  const Request& r = c.request();
  absl::StatusOr<agent::DownloadImgNameResponse> name = agent::AgentTaskQueries().GetDownloadImgName(
      mongo::Background(), r.QueryOr("taskId"), r.QueryOr("executionId"), r.QueryOr("id"));
  if (!name.ok()) return WriteErrorResponse(c, codes::ResFail);
  WriteSuccessResponse(c, Json{{"taskName", name->task_name},
                               {"executeSeq", name->execute_seq},
                               {"index", name->index}});
}

void NativePromptRecommandHandler::NativePromptRecommand(Context& c) const {
  std::string base = configs::Loaded().services.gpu_service_endpoint + "/api/prompt";
  // Checked before the address is cut, so a malformed query or fragment containing control
  // characters is refused too.
  if (absl::Status parsed = ParseUrl(base); !parsed.ok()) {
    log::Errorf("parse url error , err:%v", parsed);
    return WriteErrorResponse(c, codes::ResFail);
  }
  // The address's own query and fragment give way to the one parameter.
  base = base.substr(0, base.find_first_of("?#"));
  // The prefix is free text from the caller; escaping keeps characters such as "&" or "#" inside
  // the one parameter.
  const std::string url = base + "?text=" + httpclient::QueryEscape(c.request().QueryOr("prefix"));
  absl::StatusOr<httpclient::Response> answer = httpclient::Get(url);
  if (!answer.ok()) {
    log::Errorf("sent get request error , err:%v", answer.status());
    return WriteErrorResponse(c, codes::ResFail);
  }
  absl::StatusOr<PromptResponse> prompts = DecodeAnswer<PromptResponse>(answer->body);
  if (!prompts.ok()) {
    log::Errorf("read response body error , err:%v", prompts.status());
    return WriteErrorResponse(c, codes::ResFail);
  }
  WriteSuccessResponse(c, prompts->data.has_value() ? Json(*prompts->data) : Json(nullptr));
}

void GpuInfoHandler::GetGpuInfo(Context& c) const {
  const std::string& url = configs::Loaded().services.gpu_info_url;
  absl::StatusOr<httpclient::Response> answer = httpclient::Get(url);
  if (!answer.ok()) {
    std::printf("Error occured : %s\n", std::string(answer.status().message()).c_str());
    // Flushed at once, since stdout is usually block-buffered when it is not a terminal and the
    // message could otherwise appear much later.
    std::fflush(stdout);
    return WriteErrorResponse(c, codes::ResFail);
  }
  absl::StatusOr<GpuInfo> info = DecodeAnswer<GpuInfo>(answer->body);
  if (!info.ok()) {
    std::printf("Error decoding JSON: %s\n", std::string(info.status().message()).c_str());
    std::fflush(stdout);
    return WriteErrorResponse(c, codes::ResFail);
  }
  WriteSuccessResponse(c, Json{{"GpuMake", info->gpu_make},
                               {"GpuUtilization", info->gpu_utilization},
                               {"vramUsage", info->vram_usage}});
}

void ProgressHandler::Progress(Context& c) const {
  const std::string url = configs::Loaded().sd.webui_endpoint + "/sdapi/v1/progress";
  absl::StatusOr<httpclient::Response> answer = httpclient::Get(url);
  if (!answer.ok()) {
    log::Infof("get webui progress error with message: %v", answer.status());
    return WriteErrorResponse(c, codes::ResFail);
  }
  absl::StatusOr<ProgressResponse> p = DecodeAnswer<ProgressResponse>(answer->body);
  if (!p.ok()) {
    log::Infof("parse json error with message: %v", p.status());
    return WriteErrorResponse(c, codes::ResFail);
  }
  // Any nonzero progress replaces the job name reported by the web UI with a fixed text; at zero
  // the reported name is kept. This has to happen before the state is copied into the reply.
  if (p->progress != 0) p->state.job = "Inference task";
  const ProgressState& s = p->state;
  Json state{{"skipped", s.skipped},         {"interrupted", s.interrupted},
             {"job", s.job},                 {"job_count", s.job_count},
             {"job_timestamp", s.job_timestamp}, {"job_no", s.job_no},
             {"sampling_step", s.sampling_step}, {"sampling_steps", s.sampling_steps}};
  WriteSuccessResponse(c, Json{{"progress", p->progress},
                               {"eta_relative", p->eta_relative},
                               {"state", std::move(state)},
                               {"textinfo", p->textinfo ? Json(*p->textinfo) : Json(nullptr)}});
}

// Narrows `rest` step by step: the fragment goes first, then the scheme, then the query. What
// remains is checked for a stray colon, a well-formed host and port, and valid percent escapes.
// Only the control character test covers the whole text, so a bad escape in the query or fragment
// is not reported.
absl::Status ParseUrl(std::string_view url) {
  for (char ch : url) {
    if (IsControl(ch)) return absl::InvalidArgumentError("net/url: invalid control character in URL");
  }
  if (url.empty()) return absl::OkStatus();
  std::string_view rest = url.substr(0, url.find('#'));
  // Scheme: letters, then letters, digits, "+", "-", "."; a leading ":" has none.
  bool has_scheme = false;
  for (size_t i = 0; i < rest.size(); ++i) {
    const char ch = rest[i];
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')) continue;
    if ((ch >= '0' && ch <= '9') || ch == '+' || ch == '-' || ch == '.') {
      if (i == 0) break;
      continue;
    }
    if (ch == ':') {
      if (i == 0) return absl::InvalidArgumentError("missing protocol scheme");
      has_scheme = true;
      rest = rest.substr(i + 1);
    }
    break;
  }
  rest = rest.substr(0, rest.find('?'));
  if (!has_scheme) {
    // Without a scheme, a colon before the first slash is ambiguous. "1a:b/c" is refused, because
    // a scheme cannot start with a digit, while "a/b:c" passes.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return absl::InvalidArgumentError("first path segment in URL cannot contain colon");
    }
  }
  if (rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find('/'));
    // The last "@" ends the user part, so an earlier "@" belongs to the user information and not
    // to the host.
    const size_t at = authority.rfind('@');
    std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    std::string_view port;
    // A bracketed host may hold colons of its own, so its port is looked for only after the "]":
    // "[::1]:8080" gives the port ":8080".
    if (!host.empty() && host.front() == '[') {
      const size_t close = host.find(']');
      if (close == std::string_view::npos) {
        return absl::InvalidArgumentError("missing ']' in host");
      }
      port = host.substr(close + 1);
      if (!port.empty() && port.front() != ':') {
        return absl::InvalidArgumentError("invalid port after host");
      }
    } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      port = host.substr(colon);
    }
    // `port` still includes its leading colon, hence the start at 1. An empty port or a lone ":"
    // passes, and "h:80a" is refused. The numeric range is not checked.
    for (size_t i = 1; i < port.size(); ++i) {
      if (port[i] < '0' || port[i] > '9') {
        return absl::InvalidArgumentError("invalid port \"" + std::string(port) + "\" after host");
      }
    }
  }
  for (size_t i = 0; i < rest.size(); ++i) {
    // The length test comes first so that the two digits are never read past the end: "%4" at the
    // end of the text is refused, as is "%zz". The text scanned still includes the host part.
    if (rest[i] == '%' && (i + 2 >= rest.size() || !IsHex(rest[i + 1]) || !IsHex(rest[i + 2]))) {
      return absl::InvalidArgumentError("invalid URL escape");
    }
  }
  return absl::OkStatus();
}

void NewPromptSuggestionProxy(const std::string& api) {
  // Nothing is kept from the parse. An empty value passes, because ParseUrl accepts it, so an
  // unset address does not stop the start-up.
  if (absl::Status parsed = ParseUrl(api); !parsed.ok()) {
    log::Fatalf("error occurred while parsing prompt.suggesting.api:%v,%v", api, parsed);
  }
}

}  // namespace kavrel::http

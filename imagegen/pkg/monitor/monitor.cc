#include "imagegen/pkg/monitor/monitor.h"

#include <thread>
#include <utility>

#include "absl/status/statusor.h"
#include "base/base64.h"
#include "base/curl/curl.h"
#include "base/mutex.h"
#include "fmt/format.h"
#include "imagegen/pkg/env/env.h"
#include "imagegen/pkg/log/log.h"
#include "prometheus/text_serializer.h"

namespace imagegen::monitor {
namespace {

struct SettingsSlot {
  kavrel::Mutex mu;
  GatewaySettings settings ABSL_GUARDED_BY(mu);
};

SettingsSlot& GatewaySettingsSlot() {
  static SettingsSlot slot;
  return slot;
}

size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  // Keep only the start of an error answer: enough for a log line.
  if (body->size() < 512) {
    body->append(data, std::min(size * count, 512 - body->size()));
  }
  return size * count;
}

// The group URL of the job: <address>/metrics/job/<job>. The name is escaped so it stays one path
// segment; a name holding '/' (or an empty one) uses the gateway's base64 form, as the reference
// Go client does.
absl::StatusOr<std::string> JobUrl(std::string_view address, std::string_view job) {
  if (address.empty()) {
    return absl::InvalidArgumentError("empty gateway address");
  }
  std::string base(address);
  if (base.find("://") == std::string::npos) {
    base = "http://" + base;
  }
  while (!base.empty() && base.back() == '/') {
    base.pop_back();
  }
  if (job.empty()) {
    return base + "/metrics/job@base64/=";
  }
  if (job.find('/') != std::string_view::npos) {
    return base + "/metrics/job@base64/" + kavrel::Base64Encode(job, kavrel::Base64Form::kUrlUnpadded);
  }
  // libcurl (7.82 and later) uses no handle to escape.
  char* escaped = curl_easy_escape(nullptr, job.data(), static_cast<int>(job.size()));
  if (escaped == nullptr) {
    return absl::InternalError("cannot escape job name");
  }
  std::string url = base + "/metrics/job/" + escaped;
  curl_free(escaped);
  return url;
}

// The URL for error texts: credentials someone wrote into the address ("http://u:p@host") are
// left out.
std::string Redacted(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = url.find('/', start);
  size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at == std::string::npos || at < start) {
    return url;
  }
  return url.substr(0, start) + "<redacted>" + url.substr(at);
}

absl::Status Request(const GatewaySettings& gateway, std::string_view job, const char* method,
                     const std::string* body, std::chrono::milliseconds timeout) {
  absl::StatusOr<std::string> url = JobUrl(gateway.address, job);
  if (!url.ok()) {
    return url.status();
  }
  absl::StatusOr<kavrel::curl::EasyPtr> easy = kavrel::curl::NewEasy(*url, timeout);
  if (!easy.ok()) {
    return easy.status();
  }
  kavrel::curl::SlistPtr headers;
  if (body != nullptr) {
    headers.reset(curl_slist_append(nullptr, "Content-Type: text/plain; version=0.0.4; charset=utf-8"));
  }
  std::string answer;
  CURL* c = easy->get();
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
  if (body != nullptr) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // Basic authentication always, even with an empty user and password.
  curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
  curl_easy_setopt(c, CURLOPT_USERNAME, gateway.user.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, gateway.password.c_str());
  // Without a write function libcurl prints the answer to standard output, among the log lines.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);

  CURLcode code = CURLE_OK;
  if (!kavrel::curl::Perform(c, kavrel::Context::Background(), &code).ok()) {
    return absl::UnavailableError(
        fmt::format("{} {}: {}", method, Redacted(*url), curl_easy_strerror(code)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) {
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) {
      answer.pop_back();
    }
    return absl::UnknownError(fmt::format("unexpected status code {} while {} {}: {}", status,
                                          method, Redacted(*url), answer));
  }
  return absl::OkStatus();
}

class MetricsPusherImpl final : public MetricsPusher {
 public:
  MetricsPusherImpl(std::string job_name, std::stop_token stop, PusherOptions options)
      : job_name_(std::move(job_name)),
        interval_(options.interval),
        timeout_(options.request_timeout),
        registry_(options.registry ? std::move(options.registry) : PushRegistryPtr()),
        gateway_(options.gateway ? std::move(*options.gateway) : GetGatewaySettings()),
        thread_([this, stop = std::move(stop)](std::stop_token own) { Run(stop, own); }) {}

  ~MetricsPusherImpl() override {
    thread_.request_stop();
    Wait();
  }

  void Wait() override {
    kavrel::MutexLock lock(join_mu_);
    if (thread_.joinable()) {
      thread_.join();
    }
  }

 private:
  void Run(std::stop_token external, std::stop_token own) {
    kavrel::Mutex mu;
    kavrel::StoppableCondVar wake;
    // Either token ends the waits below.
    std::stop_source either;
    std::stop_callback on_external(external, [&] { either.request_stop(); });
    std::stop_callback on_own(own, [&] { either.request_stop(); });
    std::stop_token stop = either.get_token();

    auto next = std::chrono::steady_clock::now() + interval_;
    while (true) {
      {
        kavrel::MutexLock lock(mu);
        // A fixed period: the next push is due one interval after the previous due time, not
        // after the (possibly slow) push ended.
        wake.WaitUntil(mu, stop, next, [] { return false; });
        if (stop.stop_requested()) {
          break;
        }
      }
      Push();
      next += interval_;
      auto now = std::chrono::steady_clock::now();
      if (next < now) {
        next = now + interval_;
      }
    }
    Push();
    // A failed delete leaves the last values at the gateway; nothing to report.
    (void)DeleteJob(gateway_, job_name_, timeout_);
  }

  void Push() {
    absl::Status status = PushOnce(gateway_, job_name_, *registry_, timeout_);
    if (!status.ok()) {
      ILOG_ERROR("Error occurred while pushing metrics to gateway,jobName:{},{}", job_name_, status);
    }
  }

  const std::string job_name_;
  const std::chrono::milliseconds interval_;
  const std::chrono::milliseconds timeout_;
  const std::shared_ptr<prometheus::Registry> registry_;
  const GatewaySettings gateway_;
  // One caller at a time joins; the thread itself is stopped without it (from the destructor, while
  // another caller may be waiting in Wait()).
  kavrel::Mutex join_mu_;
  // Last: the thread uses every member above.
  std::jthread thread_;
};

}  // namespace

std::shared_ptr<prometheus::Registry> PushRegistryPtr() {
  static const std::shared_ptr<prometheus::Registry> registry =
      std::make_shared<prometheus::Registry>();
  return registry;
}

prometheus::Registry& PushRegistry() { return *PushRegistryPtr(); }

const prometheus::Labels& CommonLabels() {
  static const prometheus::Labels labels{
      {"APP_ENV", env::AppEnv()},
      {"NODE_IP", env::NodeIp()},
      {"POD_IP", env::PodIp()},
  };
  return labels;
}

void SetGatewaySettings(GatewaySettings settings) {
  SettingsSlot& slot = GatewaySettingsSlot();
  kavrel::MutexLock lock(slot.mu);
  slot.settings = std::move(settings);
}

GatewaySettings GetGatewaySettings() {
  SettingsSlot& slot = GatewaySettingsSlot();
  kavrel::MutexLock lock(slot.mu);
  return slot.settings;
}

std::string JobName(std::string_view program) {
  return fmt::format("{}_{}", program, env::PodName());
}

absl::Status PushOnce(const GatewaySettings& gateway, std::string_view job_name,
                      prometheus::Registry& registry, std::chrono::milliseconds timeout) {
  std::string body = prometheus::TextSerializer().Serialize(registry.Collect());
  // Replace the whole group of the job.
  return Request(gateway, job_name, "PUT", &body, timeout);
}

absl::Status DeleteJob(const GatewaySettings& gateway, std::string_view job_name,
                       std::chrono::milliseconds timeout) {
  return Request(gateway, job_name, "DELETE", nullptr, timeout);
}

std::unique_ptr<MetricsPusher> StartMetricsPusher(std::string job_name, std::stop_token stop,
                                                  PusherOptions options) {
  return std::make_unique<MetricsPusherImpl>(std::move(job_name), std::move(stop),
                                             std::move(options));
}

}  // namespace imagegen::monitor

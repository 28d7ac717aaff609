#include "imagegen/pkg/monitor/monitor.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "imagegen/pkg/log/log.h"
#include "imagegen/pkg/monitor/sidecar_metrics.h"
#include "prometheus/counter.h"
#include "prometheus/gauge.h"
#include "spdlog/sinks/ostream_sink.h"
#include "standins/testing/child_process.h"
#include "standins/testing/push_gateway.h"

namespace imagegen::monitor {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

using ::kavrel::testing::Eventually;
using ::kavrel::testing::PushGateway;
constexpr auto& kUser = PushGateway::kUser;
constexpr auto& kPassword = PushGateway::kPassword;

PusherOptions Options(std::chrono::milliseconds interval,
                      std::shared_ptr<prometheus::Registry> registry, GatewaySettings gateway) {
  PusherOptions options;
  options.interval = interval;
  options.registry = std::move(registry);
  options.gateway = std::move(gateway);
  return options;
}

class CapturedLog {
 public:
  CapturedLog() {
    log::SetProcessLoggerForTest(
        log::NewLogger(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)));
  }
  ~CapturedLog() { log::SetProcessLoggerForTest(nullptr); }
  std::string Text() {
    log::ProcessLogger().flush();
    return out_.str();
  }

 private:
  std::ostringstream out_;
};

// The gateway answers a deletion with 202 and removes the group after it answered, so the
// removal is awaited rather than read at once.
bool GaugeGone(PushGateway& gateway) {
  return Eventually([&] {
    return gateway.Metrics().find("sd_webui_broker_test_gauge") == std::string::npos;
  });
}

std::shared_ptr<prometheus::Registry> RegistryWithGauge(prometheus::Gauge** gauge) {
  auto registry = std::make_shared<prometheus::Registry>();
  auto& family = prometheus::BuildGauge()
                     .Name("sd_webui_broker_test_gauge")
                     .Help("")
                     .Labels({{"APP_ENV", ""}, {"NODE_IP", ""}, {"POD_IP", ""}})
                     .Register(*registry);
  *gauge = &family.Add({{"queue", "default"}});
  return registry;
}

TEST(PushGatewayTest, PushReplacesTheGroupAndWrongPasswordFails) {
  PushGateway gateway;
  ASSERT_TRUE(gateway.ready()) << "prometheus-pushgateway did not start";
  prometheus::Gauge* gauge = nullptr;
  auto registry = RegistryWithGauge(&gauge);
  gauge->Set(42);

  GatewaySettings good{gateway.Address(), kUser, kPassword};
  ASSERT_TRUE(PushOnce(good, "sd-broker_pod-1", *registry).ok());
  std::string metrics = gateway.Metrics();
  EXPECT_THAT(metrics, HasSubstr(R"(sd_webui_broker_test_gauge{APP_ENV="",NODE_IP="",POD_IP="",)"
                                 R"(instance="",job="sd-broker_pod-1",queue="default"} 42)"));

  // A scheme in the address is accepted as well.
  gauge->Set(7);
  GatewaySettings with_scheme{gateway.Url() + "/", kUser, kPassword};
  ASSERT_TRUE(PushOnce(with_scheme, "sd-broker_pod-1", *registry).ok());
  EXPECT_THAT(gateway.Metrics(), HasSubstr(R"(queue="default"} 7)"));

  for (GatewaySettings bad : {GatewaySettings{gateway.Address(), kUser, "wrong"},
                              GatewaySettings{gateway.Address(), "", ""}}) {
    absl::Status status = PushOnce(bad, "sd-broker_pod-1", *registry);
    EXPECT_FALSE(status.ok());
    EXPECT_THAT(std::string(status.message()), HasSubstr("401"));
    EXPECT_THAT(std::string(status.message()), Not(HasSubstr(kPassword)));
  }
  EXPECT_FALSE(DeleteJob({gateway.Address(), kUser, "wrong"}, "sd-broker_pod-1").ok());
  EXPECT_THAT(gateway.Metrics(), HasSubstr(R"(queue="default"} 7)"));

  ASSERT_TRUE(DeleteJob(good, "sd-broker_pod-1").ok());
  EXPECT_TRUE(GaugeGone(gateway));

  // Job names that are not plain path segments still name exactly their own group.
  for (std::string job : {"sd-sidecar_a/b", "sd-sidecar_a b?c", "sd-sidecar_x%2F"}) {
    ASSERT_TRUE(PushOnce(good, job, *registry).ok()) << job;
    EXPECT_THAT(gateway.Metrics(), HasSubstr("job=\"" + job + "\"")) << job;
    ASSERT_TRUE(DeleteJob(good, job).ok()) << job;
    EXPECT_TRUE(GaugeGone(gateway)) << job;
  }
}

TEST(PushGatewayTest, PusherPushesPeriodicallyAndDeletesOnStop) {
  PushGateway gateway;
  ASSERT_TRUE(gateway.ready()) << "prometheus-pushgateway did not start";
  CapturedLog log;
  prometheus::Gauge* gauge = nullptr;
  auto registry = RegistryWithGauge(&gauge);
  gauge->Set(1);

  std::stop_source stop;
  auto pusher = StartMetricsPusher(
      "sd-sidecar_", stop.get_token(),
      Options(50ms, registry, GatewaySettings{gateway.Address(), kUser, kPassword}));
  ASSERT_TRUE(Eventually([&] { return gateway.Metrics().find(R"(queue="default"} 1)") !=
                                      std::string::npos; }));
  // Later values reach the gateway on later periods.
  gauge->Set(2);
  ASSERT_TRUE(Eventually([&] { return gateway.Metrics().find(R"(queue="default"} 2)") !=
                                      std::string::npos; }));
  EXPECT_THAT(gateway.Metrics(), HasSubstr(R"(job="sd-sidecar_")"));

  stop.request_stop();
  pusher->Wait();
  EXPECT_TRUE(GaugeGone(gateway));
  EXPECT_THAT(log.Text(), Not(HasSubstr("Error occurred")));
}

TEST(PushGatewayTest, FailedPushesAreLoggedWithoutThePassword) {
  PushGateway gateway;
  ASSERT_TRUE(gateway.ready()) << "prometheus-pushgateway did not start";
  CapturedLog log;
  prometheus::Gauge* gauge = nullptr;
  auto registry = RegistryWithGauge(&gauge);
  std::string wrong = std::string(kPassword) + "-wrong";
  {
    std::stop_source stop;
    auto pusher = StartMetricsPusher(
        "sd-broker_p", stop.get_token(),
        Options(30ms, registry, GatewaySettings{gateway.Address(), kUser, wrong}));
    ASSERT_TRUE(Eventually([&] {
      std::string text = log.Text();
      size_t first = text.find("Error occurred");
      return first != std::string::npos && text.find("Error occurred", first + 1) != std::string::npos;
    }));
  }  // destroying the pusher stops it
  std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("[error]"));
  EXPECT_THAT(text, HasSubstr("Error occurred while pushing metrics to gateway,jobName:sd-broker_p,"
                              "unexpected status code 401"));
  EXPECT_THAT(text, Not(HasSubstr(wrong)));
  EXPECT_THAT(text, Not(HasSubstr(kPassword)));
}

// Records what reaches a gateway, to check the exact sequence around a stop.
class RecordingGateway {
 public:
  RecordingGateway() {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(req.method + " " + req.path + " " + req.get_header_value("Authorization"));
      res.status = req.method == "PUT" ? 200 : 202;
    };
    server_.Put(R"(/metrics/job/.*)", record);
    server_.Delete(R"(/metrics/job/.*)", record);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) {
      std::this_thread::sleep_for(5ms);
    }
  }
  ~RecordingGateway() {
    server_.stop();
    thread_.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

TEST(PusherSequenceTest, StopGivesExactlyOneMorePushThenOneDelete) {
  RecordingGateway gateway;
  std::stop_source stop;
  auto start = std::chrono::steady_clock::now();
  // Empty user and password still send basic authentication.
  auto pusher = StartMetricsPusher("sd-sidecar_pod-2", stop.get_token(),
                                   Options(200ms, std::make_shared<prometheus::Registry>(),
                                           GatewaySettings{gateway.Address(), "", ""}));
  ASSERT_TRUE(Eventually([&] { return gateway.Requests().size() == 1; }));
  // The first push comes one interval after the start, not at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
  stop.request_stop();
  pusher->Wait();
  std::this_thread::sleep_for(250ms);  // nothing may follow the delete

  const std::string auth = "Basic Og==";  // base64(":")
  EXPECT_THAT(gateway.Requests(),
              ::testing::ElementsAre("PUT /metrics/job/sd-sidecar_pod-2 " + auth,
                                     "PUT /metrics/job/sd-sidecar_pod-2 " + auth,
                                     "DELETE /metrics/job/sd-sidecar_pod-2 " + auth));
}

TEST(PusherSequenceTest, EmptyGatewayLogsEveryPeriod) {
  CapturedLog log;
  std::stop_source stop;
  auto pusher = StartMetricsPusher("sd-sidecar_", stop.get_token(),
                                   Options(20ms, nullptr, GatewaySettings{}));
  ASSERT_TRUE(Eventually([&] {
    std::string text = log.Text();
    return std::count(text.begin(), text.end(), '\n') >= 3;
  }));
  stop.request_stop();
  pusher->Wait();
  EXPECT_THAT(log.Text(), HasSubstr("Error occurred while pushing metrics to gateway,"
                                    "jobName:sd-sidecar_,empty gateway address"));
}

TEST(PusherSequenceTest, ErrorsNeverCarryCredentials) {
  // Nothing listens on port 1; credentials written into the address stay out of the error too.
  for (const char* address : {"http://user:addr-secret@127.0.0.1:1", "127.0.0.1:1"}) {
    absl::Status status = PushOnce({address, "user", "flag-secret"}, "sd-broker_", PushRegistry(),
                                   std::chrono::milliseconds(2000));
    ASSERT_FALSE(status.ok());
    EXPECT_THAT(std::string(status.message()), HasSubstr("127.0.0.1:1/metrics/job/sd-broker_"));
    EXPECT_THAT(std::string(status.message()), Not(HasSubstr("secret")));
  }
}

TEST(MonitorTest, CommonLabelsAndJobNameFollowTheEnvironment) {
  // The environment is read once per process; this test sets it before the first read.
  setenv("APP_ENV", "prod", 1);
  unsetenv("NODE_IP");
  setenv("POD_IP", "10.0.0.9", 1);
  unsetenv("POD_NAME");
  EXPECT_EQ(CommonLabels(),
            (prometheus::Labels{{"APP_ENV", "prod"}, {"NODE_IP", ""}, {"POD_IP", "10.0.0.9"}}));
  EXPECT_EQ(JobName("sd-sidecar"), "sd-sidecar_");
}

double BucketCount(const prometheus::ClientMetric::Histogram& histogram, double bound) {
  for (const auto& bucket : histogram.bucket) {
    if (bucket.upper_bound == bound) {
      return static_cast<double>(bucket.cumulative_count);
    }
  }
  return -1;
}

TEST(SidecarMetricsTest, ObservationsFallIntoTheRightBuckets) {
  const auto& metrics = SidecarMetrics();
  metrics.txt2img.Add({{"sidecar", "s1"}}, SidecarMetricFamilies::SdCallBuckets()).Observe(12);
  metrics.switch_queue.Add({{"sidecar", "s1"}}, SidecarMetricFamilies::SwitchBuckets()).Observe(12);
  metrics.running.Add({{"queue", "default"}, {"task", "txt2img"}}).Set(1);

  std::map<std::string, prometheus::MetricFamily> families;
  for (auto& family : PushRegistry().Collect()) {
    families[family.name] = family;
  }
  // Families without children are not collected; the three used above are.
  ASSERT_EQ(families.size(), 3u);
  for (const auto& [name, family] : families) {
    EXPECT_EQ(family.help, "") << name;
  }
  const auto& txt2img = families.at("sd_webui_sidecar_sd_txt2img").metric.at(0);
  EXPECT_EQ(txt2img.histogram.bucket.size(), 11u);  // ten bounds and +Inf
  EXPECT_EQ(BucketCount(txt2img.histogram, 10), 0);
  EXPECT_EQ(BucketCount(txt2img.histogram, 100), 1);
  EXPECT_EQ(BucketCount(txt2img.histogram, 1e10), 1);
  const auto& switch_queue = families.at("sd_webui_sidecar_sd_switch_queue").metric.at(0);
  EXPECT_EQ(BucketCount(switch_queue.histogram, 9), 0);
  EXPECT_EQ(BucketCount(switch_queue.histogram, 27), 1);
  EXPECT_EQ(BucketCount(switch_queue.histogram, 19683), 1);
  std::vector<std::string> label_names;
  for (const auto& label : families.at("sd_webui_sidecar_running").metric.at(0).label) {
    label_names.push_back(label.name);
  }
  EXPECT_THAT(label_names, ::testing::UnorderedElementsAre("APP_ENV", "NODE_IP", "POD_IP", "queue", "task"));
}

}  // namespace
}  // namespace imagegen::monitor

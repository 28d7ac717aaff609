/*
 * Checks the metrics endpoint over real HTTP connections: what it serves, that other paths are
 * refused, and what happens when the port is taken. Servers listen on port 0 and the tests ask for
 * the port they got, so no fixed port is needed. The registry is the process-wide one, so a gauge
 * added here stays registered for later tests.
 */
#include "appserver/internal/metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <string>
#include <vector>

#include "appserver/internal/log/log.h"
#include "prometheus/gauge.h"

namespace kavrel::metrics {
namespace {

using ::testing::HasSubstr;

TEST(MetricsServer, ServesRegistryAndProcessMetricsAtMetricsOnly) {
  auto& family = prometheus::BuildGauge()
                     .Name("ai_backend_test_gauge")
                     .Help("a gauge of the test")
                     .Labels(MetricsConstLabels())
                     .Register(MetricsRegistry());
  // Must come out as one sample with its label and the value 7, which shows that registry metrics
  // reach the endpoint.
  family.Add({{"queue", "free"}}).Set(7);

  auto server = MetricsServer::Start("127.0.0.1:0");
  ASSERT_TRUE(server.ok()) << server.status();
  ASSERT_GT((*server)->port(), 0);
  httplib::Client client("127.0.0.1", (*server)->port());
  auto metrics = client.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_THAT(metrics->body, HasSubstr("ai_backend_test_gauge{queue=\"free\"} 7"));
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_virtual_memory_bytes", "process_open_fds",
                           "process_start_time_seconds", "runtime_threads"}) {
    EXPECT_THAT(metrics->body, HasSubstr(name)) << name;
  }
  auto other = client.Get("/other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
}

TEST(MetricsServer, PortInUseIsLoggedAndReturns) {
  // Listening on every interface makes the port taken for both hosts tried below.
  auto first = MetricsServer::Start("0.0.0.0:0");
  ASSERT_TRUE(first.ok()) << first.status();
  // The address logged: the host, or none for every interface.
  for (const std::string host : {"", "127.0.0.1"}) {
    std::vector<std::string> lines;
    std::mutex mu;
    log::SetSinkForTest([&](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu);
      lines.emplace_back(line);
    });
    // Only the failure path returns; had the listen succeeded, this call would block the test for
    // good.
    StartMetricsServer(host, (*first)->port());  // returns: the port is taken
    // The sink refers to lines and mu of this round, so it is removed before they go, and before
    // an ASSERT can leave the test early.
    log::SetSinkForTest(nullptr);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], HasSubstr("[info] Metrics Server started at " + host + ":" +
                                    std::to_string((*first)->port()) + " \n"));
    EXPECT_THAT(lines[1],
                HasSubstr("[error] error occurred while starting prometheus metrics server, err:"));
  }
  // The first server keeps working.
  httplib::Client client("127.0.0.1", (*first)->port());
  auto metrics = client.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
}

}  // namespace
}  // namespace kavrel::metrics

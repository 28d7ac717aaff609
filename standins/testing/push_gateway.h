// A Prometheus push gateway for tests: Debian's prometheus-pushgateway on a free loopback port,
// with basic auth for one user (kUser / kPassword) and no persistence.
//
//   kavrel::testing::PushGateway gateway;
//   ASSERT_TRUE(gateway.ready()) << "prometheus-pushgateway did not start";
//   ... push to gateway.Address() as PushGateway::kUser / kPassword ...
//   EXPECT_THAT(gateway.Metrics(), HasSubstr("my_metric"));
//
// The destructor stops the gateway and removes its directory. Not thread-safe except Get.
#pragma once

#include <string>
#include <utility>

#include "standins/testing/child_process.h"

namespace kavrel::testing {

class PushGateway {
 public:
  static constexpr char kUser[] = "pusher";
  static constexpr char kPassword[] = "s3cret-Gateway-pw";

  // Starts the gateway and waits up to 10 s for it to answer.
  PushGateway();
  ~PushGateway();
  PushGateway(const PushGateway&) = delete;
  PushGateway& operator=(const PushGateway&) = delete;

  bool ready() const { return ready_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Url() const { return "http://" + Address(); }
  // GET with the basic-auth login: (HTTP status, body); (0, "") when there is no answer.
  std::pair<int, std::string> Get(const std::string& path) const;
  std::string Metrics() const { return Get("/metrics").second; }

 private:
  std::string dir_;
  int port_ = 0;
  ChildProcess process_;
  bool ready_ = false;
};

}  // namespace kavrel::testing

// The sidecar's connection to a TLS broker: verified against the trusted roots (a test CA made
// here), bearer token in "authorization". A test binary of its own: gRPC reads the trusted roots
// file once per process.

#include <cstdlib>
#include <fstream>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "imagegen/pkg/sidecar/fake_broker_for_test.h"
#include "imagegen/pkg/sidecar/sidecar.h"
#include "imagegen/pkg/sidecar/test_pki_for_test.h"
#include "standins/webui/webui_standin.h"

namespace imagegen::sidecar {
namespace {

using ::testing::HasSubstr;
using testing::MakeCert;
using testing::MakePki;
using testing::TestPki;
using testing::ToPem;

// Built once on first use and never deleted, so the reference stays valid until the process exits.
const TestPki& Pki() {
  static const TestPki* pki = [] {
    auto* made = new TestPki(MakePki());
    // Before any channel exists: the sidecar verifies against the "system" roots, here the test CA.
    setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", made->ca_file.c_str(), 1);
    return made;
  }();
  return *pki;
}

std::shared_ptr<grpc::ServerCredentials> ServerTls() {
  grpc::SslServerCredentialsOptions options;
  options.pem_key_cert_pairs.push_back({Pki().server.key_pem, Pki().server.cert_pem});
  return grpc::SslServerCredentials(options);
}

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Called for its side effect: the roots path has to be in the environment before a test opens
    // a channel, even in the plaintext test, because gRPC keeps the first value it reads for the
    // whole process.
    Pki();
    webui_ = standins::webui::WebuiStandin::Start({}).value();
    client_ = std::make_unique<SdWebuiClient>(webui_->BaseUrl(), OptionsMap{});
  }

  // Starts a sidecar against `broker` and returns the first session's authorization value.
  std::pair<std::shared_ptr<testing::FakeSession>, std::future<absl::Status>> Attach(
      testing::FakeBroker& broker, bool tls, const std::string& token,
      std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    SidecarOptions options;
    options.name = "sidecar-tls";
    options.broker = broker.Address();
    options.broker_tls = tls;
    options.broker_token = token;
    sidecar_ = std::make_unique<Sidecar>(options, *client_);
    // Start runs on its own thread while this one waits for the broker to see a session. The
    // future comes from std::async, so its destructor blocks until Start returns; a test therefore
    // has to end Start, by a failed session or by cancelling root_, before it leaves.
    auto running = std::async(std::launch::async, [this] { return sidecar_->Start(root_); });
    return {broker.NextSession(wait), std::move(running)};
  }

  std::unique_ptr<standins::webui::WebuiStandin> webui_;
  std::unique_ptr<SdWebuiClient> client_;
  std::unique_ptr<Sidecar> sidecar_;
  ContextPtr root_ = Context::Background();
};

TEST_F(TlsTest, ATokenForcesVerifiedTlsAndTravelsAsBearer) {
  // This broker accepts TLS connections only, so a session arriving with broker_tls false shows
  // that the token alone switched TLS on.
  testing::FakeBroker broker(0, ServerTls());
  auto [session, running] = Attach(broker, /*tls=*/false, "s3cret-token");
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->Token(), "Bearer s3cret-token");
  auto join = session->Read();
  ASSERT_TRUE(join.has_value());
  EXPECT_EQ(join->command(), ::broker::SidecarMessage::JOIN_REQUEST);
  // Finishing with an error is enough to end Start here, without cancelling root_; the status text
  // must come back inside the message Start returns.
  session->Finish(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "bad token"));
  absl::Status ended = running.get();
  EXPECT_EQ(ended.message(),
            "receive attach to broker response failed,rpc error: code = Unauthenticated desc = bad token");
}

TEST_F(TlsTest, TlsWithoutATokenSendsNoAuthorization) {
  testing::FakeBroker broker(0, ServerTls());
  auto [session, running] = Attach(broker, /*tls=*/true, "");
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->Token(), "");
  session->Finish(grpc::Status::OK);
  // After an OK finish the test cancels the root context, and only then waits for Start to return.
  root_->Cancel();
  (void)running.get();
}

TEST_F(TlsTest, ABrokerWhoseCertificateTheRootsDoNotTrustIsRefused) {
  // A server certificate signed by another CA.
  auto [other_ca_key, other_ca] = MakeCert("untrusted CA", nullptr, nullptr, true);
  // The subject and alternative names fit the broker's address, so the unknown issuer is the one
  // thing left for verification to reject.
  auto [key, cert] = MakeCert("127.0.0.1", other_ca_key, other_ca, false);
  grpc::SslServerCredentialsOptions options;
  options.pem_key_cert_pairs.push_back({ToPem(key), ToPem(cert)});
  // The PEM strings in options are copies, so the OpenSSL objects can go before the broker starts.
  EVP_PKEY_free(other_ca_key);
  EVP_PKEY_free(key);
  X509_free(other_ca);
  X509_free(cert);
  testing::FakeBroker broker(0, grpc::SslServerCredentials(options));
  // No session is expected, so the wait is zero and the test blocks on Start's result instead.
  auto [session, running] = Attach(broker, /*tls=*/true, "s3cret-token", std::chrono::milliseconds(0));
  absl::Status ended = running.get();
  // Asked after Start has ended, so a session that had got through would already be queued.
  EXPECT_EQ(broker.NextSession(std::chrono::milliseconds(0)), nullptr);
  EXPECT_THAT(std::string(ended.message()), HasSubstr("Unavailable"));
}

TEST_F(TlsTest, PlaintextWithoutTlsOrToken) {
  // Built without credentials, unlike the brokers above, so a client that tried TLS would fail to
  // connect.
  testing::FakeBroker broker;
  auto [session, running] = Attach(broker, /*tls=*/false, "");
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->Token(), "");
  session->Finish(grpc::Status::OK);
  root_->Cancel();
  (void)running.get();
}

}  // namespace
}  // namespace imagegen::sidecar

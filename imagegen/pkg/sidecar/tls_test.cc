// The sidecar's connection to a TLS broker: verified against the trusted roots (a test CA made
// here), bearer token in "authorization". A test binary of its own: gRPC reads the trusted roots
// file once per process.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "imagegen/pkg/sidecar/fake_broker_for_test.h"
#include "imagegen/pkg/sidecar/sidecar.h"
#include "standins/webui/webui_standin.h"

namespace imagegen::sidecar {
namespace {

using ::testing::HasSubstr;

struct KeyAndCert {
  std::string key_pem;
  std::string cert_pem;
};

std::string ToPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, n);
  BIO_free(bio);
  return pem;
}

std::string ToPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, n);
  BIO_free(bio);
  return pem;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `common_name`, signed by `issuer` (self-signed when null).
std::pair<EVP_PKEY*, X509*> MakeCert(const char* common_name, EVP_PKEY* issuer_key, X509* issuer,
                                     bool ca) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  if (ca) {
    AddExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
  return {key, cert};
}

struct TestPki {
  std::string ca_file;
  KeyAndCert server;
  std::string other_ca_pem;
};

TestPki MakePki() {
  auto [ca_key, ca] = MakeCert("kavrel test CA", nullptr, nullptr, true);
  auto [server_key, server] = MakeCert("127.0.0.1", ca_key, ca, false);
  auto [other_key, other] = MakeCert("another CA", nullptr, nullptr, true);
  TestPki pki;
  char dir[] = "/tmp/sidecar_tls_XXXXXX";
  pki.ca_file = std::string(mkdtemp(dir)) + "/ca.pem";
  std::ofstream(pki.ca_file) << ToPem(ca);
  pki.server = {ToPem(server_key), ToPem(server)};
  pki.other_ca_pem = ToPem(other);
  for (EVP_PKEY* k : {ca_key, server_key, other_key}) EVP_PKEY_free(k);
  for (X509* c : {ca, server, other}) X509_free(c);
  return pki;
}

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
    auto running = std::async(std::launch::async, [this] { return sidecar_->Start(root_); });
    return {broker.NextSession(wait), std::move(running)};
  }

  std::unique_ptr<standins::webui::WebuiStandin> webui_;
  std::unique_ptr<SdWebuiClient> client_;
  std::unique_ptr<Sidecar> sidecar_;
  ContextPtr root_ = Context::Background();
};

TEST_F(TlsTest, ATokenForcesVerifiedTlsAndTravelsAsBearer) {
  testing::FakeBroker broker(0, ServerTls());
  auto [session, running] = Attach(broker, /*tls=*/false, "s3cret-token");
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->Token(), "Bearer s3cret-token");
  auto join = session->Read();
  ASSERT_TRUE(join.has_value());
  EXPECT_EQ(join->command(), ::broker::SidecarMessage::JOIN_REQUEST);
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
  root_->Cancel();
  (void)running.get();
}

TEST_F(TlsTest, ABrokerWhoseCertificateTheRootsDoNotTrustIsRefused) {
  // A server certificate signed by another CA.
  auto [other_ca_key, other_ca] = MakeCert("untrusted CA", nullptr, nullptr, true);
  auto [key, cert] = MakeCert("127.0.0.1", other_ca_key, other_ca, false);
  grpc::SslServerCredentialsOptions options;
  options.pem_key_cert_pairs.push_back({ToPem(key), ToPem(cert)});
  EVP_PKEY_free(other_ca_key);
  EVP_PKEY_free(key);
  X509_free(other_ca);
  X509_free(cert);
  testing::FakeBroker broker(0, grpc::SslServerCredentials(options));
  auto [session, running] = Attach(broker, /*tls=*/true, "s3cret-token", std::chrono::milliseconds(0));
  absl::Status ended = running.get();
  EXPECT_EQ(broker.NextSession(std::chrono::milliseconds(0)), nullptr);
  EXPECT_THAT(std::string(ended.message()), HasSubstr("Unavailable"));
}

TEST_F(TlsTest, PlaintextWithoutTlsOrToken) {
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

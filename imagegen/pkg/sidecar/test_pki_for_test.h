// A throw-away PKI for TLS tests: a CA and a server certificate for 127.0.0.1 / localhost,
// made with OpenSSL in the test. Tests only.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <utility>

namespace imagegen::sidecar::testing {

// Both fields hold PEM text, ready for gRPC's key and certificate pair option.
struct KeyAndCert {
  std::string key_pem;
  std::string cert_pem;
};

// Writes the private key unencrypted: the null cipher means no passphrase is asked for when it is
// loaded. The caller keeps ownership of the key.
inline std::string ToPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // BIO_get_mem_data returns a pointer into the BIO's own buffer, so the bytes are copied before
  // BIO_free releases them.
  std::string pem(data, n);
  BIO_free(bio);
  return pem;
}

inline std::string ToPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, n);
  BIO_free(bio);
  return pem;
}

inline void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // X509_add_ext stores a copy, at the end because of -1, so the local extension is still freed
  // below.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `common_name`, signed by `issuer` (self-signed when null).
inline std::pair<EVP_PKEY*, X509*> MakeCert(const char* common_name, EVP_PKEY* issuer_key, X509* issuer,
                                     bool ca) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The version field counts from zero: 2 means X.509 v3, the version that may carry extensions.
  X509_set_version(cert, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Valid from one minute ago to one hour ahead; the backdating tolerates a clock that runs
  // slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // The subject must be filled in first, because a self-signed certificate copies it as its
  // issuer.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  if (ca) {
    AddExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Signing comes last, since the signature covers all fields and extensions set above. The caller
  // must free both returned pointers.
  X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
  return {key, cert};
}

struct TestPki {
  std::string ca_file;
  KeyAndCert server;
  std::string other_ca_pem;
};

inline TestPki MakePki() {
  auto [ca_key, ca] = MakeCert("kavrel test CA", nullptr, nullptr, true);
  auto [server_key, server] = MakeCert("127.0.0.1", ca_key, ca, false);
  auto [other_key, other] = MakeCert("another CA", nullptr, nullptr, true);
  TestPki pki;
  // mkdtemp overwrites the X characters in place, so this has to be a writable array, not a
  // pointer to a literal.
  char dir[] = "/tmp/sidecar_tls_XXXXXX";
  pki.ca_file = std::string(mkdtemp(dir)) + "/ca.pem";
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // path is handed out.
  std::ofstream(pki.ca_file) << ToPem(ca);
  pki.server = {ToPem(server_key), ToPem(server)};
  pki.other_ca_pem = ToPem(other);
  for (EVP_PKEY* k : {ca_key, server_key, other_key}) EVP_PKEY_free(k);
  for (X509* c : {ca, server, other}) X509_free(c);
  return pki;
}

}  // namespace imagegen::sidecar::testing

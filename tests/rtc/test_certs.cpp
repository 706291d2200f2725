/*
 * Creates a certificate authority in memory and issues server certificates signed by it, all
 * handed out as PEM text. The TestCa constructor makes a key and a self-signed certificate and
 * keeps both in Keys; Issue signs a new key's certificate with them. Both start from NewCert, then
 * set issuer and extensions and sign last, because the signature covers what was set before.
 * Failures passed to Check become a std::runtime_error.
 */
#include "rtc/test_certs.h"

#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

std::string ToPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  Check(PEM_write_bio_X509(bio, cert) == 1, "write certificate");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The data belongs to the BIO and has no terminator, so it is copied by length before BIO_free.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string ToPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  Check(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* NewCert(EVP_PKEY* key, const std::string& cn, long notBefore, long notAfter) {
  X509* cert = X509_new();
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit set, the encoded serial would need an extra zero byte to stay positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert), notBefore);
  X509_gmtime_adj(X509_getm_notAfter(cert), notAfter);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

}  // namespace

struct TestCa::Keys {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // Both free functions accept null, so this also works when the TestCa constructor throws
  // halfway.
  ~Keys() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TestCa::TestCa(const std::string& commonName) : keys_(std::make_unique<Keys>()) {
  keys_->key = EVP_EC_gen("P-256");
  Check(keys_->key != nullptr, "CA key");
  // Valid from one day ago until ten days ahead, in seconds.
  keys_->cert = NewCert(keys_->key, commonName, -86400, 10 * 86400);
  X509_set_issuer_name(keys_->cert, X509_get_subject_name(keys_->cert));
  AddExt(keys_->cert, keys_->cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(keys_->cert, keys_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Needed before Issue runs: the "keyid" extension of a leaf is copied from this one.
  AddExt(keys_->cert, keys_->cert, NID_subject_key_identifier, "hash");
  Check(X509_sign(keys_->cert, keys_->key, EVP_sha256()) > 0, "sign CA");
  certPem_ = ToPem(keys_->cert);
}

// Defined here because unique_ptr needs the complete Keys to delete it.
TestCa::~TestCa() = default;

TestKeyCert TestCa::Issue(const TestLeafSpec& spec) const {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Check(key != nullptr, "leaf key");
  // The first DNS name wins, then the first IP address, then "leaf".
  std::string cn = spec.dnsNames.empty() ? (spec.ipAddresses.empty() ? "leaf" : spec.ipAddresses[0]) : spec.dnsNames[0];
  X509* cert = NewCert(key, cn, spec.notBeforeSeconds, spec.notAfterSeconds);
  X509_set_issuer_name(cert, X509_get_subject_name(keys_->cert));
  std::string san;
  for (const auto& d : spec.dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : spec.ipAddresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) AddExt(cert, keys_->cert, NID_subject_alt_name, san);
  AddExt(cert, keys_->cert, NID_basic_constraints, "critical,CA:FALSE");
  AddExt(cert, keys_->cert, NID_ext_key_usage, "serverAuth");
  AddExt(cert, keys_->cert, NID_authority_key_identifier, "keyid");
  Check(X509_sign(cert, keys_->key, EVP_sha256()) > 0, "sign leaf");
  TestKeyCert out{ToPem(cert), ToPem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

#include "support/test_certs.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "support/shell.h"

namespace {

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

std::string ToPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  Check(PEM_write_bio_X509(bio, cert) == 1, "write certificate");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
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
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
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
  ~Keys() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TestCa::TestCa(const std::string& commonName) : keys_(std::make_unique<Keys>()) {
  keys_->key = EVP_EC_gen("P-256");
  Check(keys_->key != nullptr, "CA key");
  keys_->cert = NewCert(keys_->key, commonName, -86400, 10 * 86400);
  X509_set_issuer_name(keys_->cert, X509_get_subject_name(keys_->cert));
  AddExt(keys_->cert, keys_->cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(keys_->cert, keys_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(keys_->cert, keys_->cert, NID_subject_key_identifier, "hash");
  Check(X509_sign(keys_->cert, keys_->key, EVP_sha256()) > 0, "sign CA");
  certPem_ = ToPem(keys_->cert);
}

TestCa::~TestCa() = default;

TestKeyCert TestCa::Issue(const TestLeafSpec& spec) const {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Check(key != nullptr, "leaf key");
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

std::optional<TestCerts> MakeTestCerts() {
  char tmpl[] = "/tmp/ravo-flow-ca-XXXXXX";
  if (!mkdtemp(tmpl)) return std::nullopt;
  TestCerts c;
  c.dir = tmpl;
  const std::string d = c.dir;
  c.caFile = d + "/ca.pem";
  c.otherCaFile = d + "/other-ca.pem";
  c.serverCertFile = d + "/server.pem";
  c.serverKeyFile = d + "/server.key";
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  const std::string caExt = "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign";
  {
    std::ofstream ext(d + "/ext.cnf");
    ext << "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:10.77.0.1\nbasicConstraints=CA:FALSE\n"
           "extendedKeyUsage=serverAuth\n";
  }
  bool ok = RunQuiet("openssl req -x509 " + ec + " -keyout " + d + "/ca.key -out " + c.caFile +
                     " -days 2 -subj '/CN=Flow Test CA' " + caExt) &&
            RunQuiet("openssl req -x509 " + ec + " -keyout " + d + "/other-ca.key -out " + c.otherCaFile +
                     " -days 2 -subj '/CN=Other Test CA' " + caExt) &&
            RunQuiet("openssl req " + ec + " -keyout " + c.serverKeyFile + " -out " + d +
                     "/server.csr -subj /CN=localhost") &&
            RunQuiet("openssl x509 -req -in " + d + "/server.csr -CA " + c.caFile + " -CAkey " + d +
                     "/ca.key -CAcreateserial -out " + c.serverCertFile + " -days 2 -extfile " + d + "/ext.cnf");
  if (!ok) return std::nullopt;
  c.caPem = ReadWhole(c.caFile);
  c.otherCaPem = ReadWhole(c.otherCaFile);
  return c;
}

void RemoveTestCerts(const TestCerts& certs) {
  if (certs.dir.rfind("/tmp/ravo-flow-ca-", 0) == 0) std::filesystem::remove_all(certs.dir);
}

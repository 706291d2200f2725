#pragma once
// Certificates made at test time: a CA and leaf certificates it signs.
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct TestKeyCert {
  std::string certPem;  // leaf followed by nothing else
  std::string keyPem;
};

struct TestLeafSpec {
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;
  long notBeforeSeconds = -3600;  // relative to now
  long notAfterSeconds = 86400;
};

class TestCa {
 public:
  explicit TestCa(const std::string& commonName = "Test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& certPem() const { return certPem_; }
  TestKeyCert Issue(const TestLeafSpec& spec) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string certPem_;
};

// A test CA, a server certificate it signed (localhost, 127.0.0.1,
// 10.77.0.1) and an unrelated second CA, made with the openssl tool.
struct TestCerts {
  std::string dir;
  std::string caFile, caPem;
  std::string otherCaFile, otherCaPem;
  std::string serverCertFile, serverKeyFile;
};
std::optional<TestCerts> MakeTestCerts();
void RemoveTestCerts(const TestCerts& certs);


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

// Test certificates whose folder, with whatever the test put there (a copy of
// the agent is large), goes when the test ends, also on a failed assertion.
class ScopedTestCerts {
 public:
  ScopedTestCerts() : certs_(MakeTestCerts()) {}
  ~ScopedTestCerts() {
    if (certs_) RemoveTestCerts(*certs_);
  }
  ScopedTestCerts(const ScopedTestCerts&) = delete;
  ScopedTestCerts& operator=(const ScopedTestCerts&) = delete;

  explicit operator bool() const { return certs_.has_value(); }
  const TestCerts& operator*() const { return *certs_; }
  const TestCerts* operator->() const { return &*certs_; }

 private:
  std::optional<TestCerts> certs_;
};


#include "config/agent_config.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "config/build_settings.h"
#include "config/profile.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace {

const std::string kBadHost = "آدرس سرور معتبر نیست (فقط نام دامنه یا IP، مثل support.example.com).";
const std::string kBadPort = "پورت باید عددی بین ۱ تا ۶۵۵۳۵ باشد.";
const std::string kNeedHttps = "آدرس سرور باید با https باشد.";
const std::string kNoAddress = "آدرس سرور پشتیبانی وارد نشده است.";
const std::string kCaMissing = "فایل گواهی سرور پیدا نشد:\r\n";
const std::string kCaInvalid = "فایل گواهی سرور معتبر نیست (باید PEM باشد):\r\n";

std::string Embedded() {
  std::string pem = kEmbeddedCaPem;
  if (pem.back() != '\n') pem += '\n';
  return pem;
}

// A throwaway self-signed certificate in PEM form with the given common name.
std::string MakeCertificate(const std::string& cn) { return TestCa(cn).certPem(); }

// Common names of every certificate in a PEM bundle, in order.
std::vector<std::string> CommonNames(const std::string& pem) {
  std::vector<std::string> names;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    char buf[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf);
    names.emplace_back(buf);
    X509_free(x);
  }
  return names;
}

class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest() {
    paths.userFile = user.File("agent.ini");
    paths.programFile = program.File("agent.ini");
    paths.moduleDir = program.path();
  }
  void SetUser(const std::string& key, const std::string& value) {
    ASSERT_TRUE(WriteProfileString(paths.userFile, "Agent", key, value));
  }
  void SetProgram(const std::string& key, const std::string& value) {
    ASSERT_TRUE(WriteProfileString(paths.programFile, "Agent", key, value));
  }
  AgentConfig Load(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "/opt/ravo/RavoRemoteAgent");
    return LoadConfig(paths, args);
  }
  std::optional<std::string> UserValue(const std::string& key) {
    return ReadProfileString(paths.userFile, "Agent", key);
  }

  TempDir user;
  TempDir program;
  ConfigPaths paths;
};

TEST_F(ConfigTest, NoFilesNoOptionsUsesTheDefaultServer) {
  AgentConfig c = Load();
  EXPECT_EQ(c.serverAddress, std::string("https://") + kDefaultServerHost);
  EXPECT_EQ(c.serverPort, "3219");
  EXPECT_EQ(c.caFile, "ca.pem");
  EXPECT_TRUE(c.allowMouse);
  EXPECT_TRUE(c.allowKeyboard);
  EXPECT_FALSE(c.runAsAdmin);
  EXPECT_FALSE(c.lanOnly);
  EXPECT_EQ(c.lanPort, 47800);
  ASSERT_EQ(c.Validate(paths.moduleDir), "");
  EXPECT_EQ(c.wsUrl, std::string("wss://") + kDefaultServerHost + ":3219/ws/agent");
  EXPECT_EQ(c.baseUrl, std::string("https://") + kDefaultServerHost + ":3219");
  EXPECT_EQ(c.caPem, Embedded());
  EXPECT_EQ(c.caPath, "");
  // Loading writes nothing.
  EXPECT_FALSE(std::filesystem::exists(paths.userFile));
  EXPECT_FALSE(std::filesystem::exists(paths.programFile));
}

TEST_F(ConfigTest, UserFileWinsKeyByKeyEvenWhenEmpty) {
  SetProgram("ServerAddress", "program.example.org");
  SetProgram("ServerPort", "9000");
  SetProgram("ClinicId", "from-program");
  SetUser("ServerAddress", "user.example.org");
  SetUser("ClinicId", "");
  AgentConfig c = Load();
  EXPECT_EQ(c.serverAddress, "user.example.org");
  EXPECT_EQ(c.serverPort, "9000");
  EXPECT_EQ(c.clinicId, "");
}

TEST_F(ConfigTest, ServerUrlForms) {
  struct Case {
    const char* serverUrl;
    const char* serverPort;  // nullptr: key absent
    const char* address;
    const char* port;
  } cases[] = {
      {"https://srv.example.org:8443/path/x", nullptr, "srv.example.org", "8443"},
      {"HTTPS://srv.example.org/", nullptr, "srv.example.org", "443"},
      {"https://srv.example.org", "7000", "srv.example.org", "7000"},
      {"  wss://srv.example.org  ", nullptr, "wss://srv.example.org", "443"},
      {"srv.example.org:9", nullptr, "srv.example.org:9", "443"},
      {"", nullptr, nullptr, "3219"},
      {"", "8443", nullptr, "8443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serverUrl);
    TempDir dir;
    ConfigPaths p{dir.File("agent.ini"), "", dir.path()};
    WriteProfileString(p.userFile, "Agent", "ServerUrl", c.serverUrl);
    if (c.serverPort) WriteProfileString(p.userFile, "Agent", "ServerPort", c.serverPort);
    AgentConfig cfg = LoadConfig(p, {"agent"});
    EXPECT_EQ(cfg.serverAddress, c.address ? c.address : std::string("https://") + kDefaultServerHost);
    EXPECT_EQ(cfg.serverPort, c.port);
  }
  // ServerUrl is ignored when ServerAddress is set.
  SetUser("ServerAddress", "a.example.org");
  SetUser("ServerUrl", "https://b.example.org:1");
  EXPECT_EQ(Load().serverAddress, "a.example.org");
}

TEST(Validate, AddressesPortsAndSchemes) {
  struct Case {
    const char* serverUrl;
    const char* address;
    const char* port;
    std::string error;
    const char* wsUrl;
  } cases[] = {
      {"", "support.example.org", "443", "", "wss://support.example.org/ws/agent"},
      {"", "  support.example.org//  ", "", "", "wss://support.example.org/ws/agent"},
      {"", "support.example.org", "8080", "", "wss://support.example.org:8080/ws/agent"},
      {"", "https://Support.Example.org:9443/x/y", "1", "", "wss://Support.Example.org:9443/ws/agent"},
      {"", "HTTPS://h.example.org", "443", "", "wss://h.example.org/ws/agent"},
      {"", "10.0.0.5", "3219", "", "wss://10.0.0.5:3219/ws/agent"},
      {"", "http://localhost:3000", "", "", "ws://localhost:3000/ws/agent"},
      {"", "http://127.0.0.1", "", "", "ws://127.0.0.1/ws/agent"},
      {"", "http://support.example.org", "", kNeedHttps, ""},
      {"", "ftp://support.example.org", "21", kNeedHttps, ""},
      {"", "support.example.org", "0443", kBadPort, ""},
      {"", "support.example.org", "+443", kBadPort, ""},
      {"", "support.example.org", "-1", kBadPort, ""},
      {"", "support.example.org", "0", kBadPort, ""},
      {"", "support.example.org", "65536", kBadPort, ""},
      {"", "support.example.org", "65535", "", "wss://support.example.org:65535/ws/agent"},
      {"", "support.example.org", "44 3", kBadPort, ""},
      {"", "support.example.org:", "", "", "wss://support.example.org/ws/agent"},
      {"", "support.example.org:abc", "", kBadPort, ""},
      {"", "", "443", kNoAddress, ""},
      {"", "///", "443", kNoAddress, ""},
      {"", "bad_host.example.org", "443", kBadHost, ""},
      {"", "user@support.example.org", "443", kBadHost, ""},
      {"", "سرور.ir", "443", kBadHost, ""},
      // An explicit URL wins over the address and is only checked for its scheme.
      {"http://localhost:3000", "ignored", "1", "", "ws://localhost:3000/ws/agent"},
      {"https://srv.example.org:8443/base/", "", "", "", "wss://srv.example.org:8443/base/ws/agent"},
      {"http://srv.example.org", "", "", kNeedHttps, ""},
      // Plain ws only for this computer, not for names that merely start like it.
      {"http://localhost.example.org", "", "", kNeedHttps, ""},
      {"http://localhost@evil.example.org", "", "", kNeedHttps, ""},
      {"http://127.0.0.1.example.org", "", "", kNeedHttps, ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.serverUrl) + " | " + c.address + " | " + c.port);
    AgentConfig cfg;
    cfg.serverUrl = c.serverUrl;
    cfg.serverAddress = c.address;
    cfg.serverPort = c.port;
    EXPECT_EQ(cfg.Validate(dir.path()), c.error);
    EXPECT_EQ(cfg.wsUrl, c.wsUrl);
  }
  // 253 characters pass, 254 do not.
  AgentConfig cfg;
  cfg.serverAddress = std::string(253, 'a');
  EXPECT_EQ(cfg.Validate(dir.path()), "");
  cfg.serverAddress = std::string(254, 'a');
  EXPECT_EQ(cfg.Validate(dir.path()), kBadHost);
}

TEST(Validate, CertificateFiles) {
  TempDir dir;
  std::string a = MakeCertificate("First CA");
  std::string b = MakeCertificate("Second CA");
  const std::vector<std::string> embeddedNames = CommonNames(Embedded());
  ASSERT_EQ(embeddedNames.size(), 1u);
  WriteBytes(dir.File("two.pem"), a + b.substr(0, b.size() - 1));  // no final line feed
  WriteBytes(dir.File("text.pem"), "not a certificate\n");
  WriteBytes(dir.File("big.pem"), a + std::string(262144, '\n'));
  std::filesystem::create_directory(dir.File("folder.pem"));
  std::string absolute = dir.File("two.pem");

  struct Case {
    std::string caFile;
    std::string error;
    std::vector<std::string> names;  // certificates trusted, in order
    std::string caPath;
  } cases[] = {
      {"", "", embeddedNames, ""},
      {"ca.pem", "", embeddedNames, ""},
      {"  CA.PEM ", "", embeddedNames, ""},
      {"other.pem", kCaMissing + dir.File("other.pem"), {}, ""},
      {"folder.pem", kCaMissing + dir.File("folder.pem"), {}, ""},
      {"two.pem", "", {"First CA", "Second CA", embeddedNames[0]}, absolute},
      {absolute, "", {"First CA", "Second CA", embeddedNames[0]}, absolute},
      {"text.pem", kCaInvalid + dir.File("text.pem"), {}, ""},
      {"big.pem", kCaInvalid + dir.File("big.pem"), {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caFile);
    AgentConfig cfg;
    cfg.serverAddress = "support.example.org";
    cfg.caFile = c.caFile;
    EXPECT_EQ(cfg.Validate(dir.path()), c.error);
    EXPECT_EQ(CommonNames(cfg.caPem), c.names);
    EXPECT_EQ(cfg.caPath, c.caPath);
  }
  // A present ca.pem is read like any other file.
  WriteBytes(dir.File("ca.pem"), a);
  AgentConfig cfg;
  cfg.serverAddress = "support.example.org";
  ASSERT_EQ(cfg.Validate(dir.path()), "");
  EXPECT_EQ(cfg.caPem, a + Embedded());
  EXPECT_EQ(cfg.caPath, dir.File("ca.pem"));
}

TEST_F(ConfigTest, Booleans) {
  struct Case {
    const char* value;  // nullptr: key absent
    bool mouse;         // default true
    bool admin;         // default false
  } cases[] = {
      {nullptr, true, false}, {"", true, true},    {"0", false, false}, {"1", true, true},
      {"No", false, false},   {"FALSE", false, false}, {"no ", false, false}, {"off", true, true},
      {"00", true, true},     {"yes", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(absent)");
    TempDir dir;
    ConfigPaths p{dir.File("agent.ini"), "", dir.path()};
    WriteBytes(p.userFile, "[Agent]\r\n");
    if (c.value) {
      WriteProfileString(p.userFile, "Agent", "AllowMouse", c.value);
      WriteProfileString(p.userFile, "Agent", "RunAsAdmin", c.value);
    }
    AgentConfig cfg = LoadConfig(p, {"agent"});
    EXPECT_EQ(cfg.allowMouse, c.mouse);
    EXPECT_EQ(cfg.runAsAdmin, c.admin);
  }
}

TEST_F(ConfigTest, LanPortFromFileAndCommandLine) {
  struct Case {
    const char* value;
    int port;
  } cases[] = {
      {"47801", 47801}, {" 5000 ", 5000}, {"off", 0},      {"", 0},         {"0", 0},
      {"70000", 47800}, {"-1", 47800},    {"65535", 65535}, {"65536", 47800}, {"123abc", 123},
      {"+80", 80},      {"99999999999999999999", 47800},     {"-99999999999999999999", 47800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    TempDir dir;
    ConfigPaths p{dir.File("agent.ini"), "", dir.path()};
    WriteProfileString(p.userFile, "Agent", "LanPort", c.value);
    EXPECT_EQ(LoadConfig(p, {"agent"}).lanPort, c.port);
    EXPECT_EQ(LoadConfig(ConfigPaths{}, {"agent", "--lan-port", c.value}).lanPort, c.port);
  }
  EXPECT_EQ(Load().lanPort, 47800);
}

TEST_F(ConfigTest, CommandLineValues) {
  std::string seventy;
  for (int i = 0; i < 70; ++i) seventy += static_cast<char>('a' + i % 26);
  AgentConfig c = Load({"--clinic-name", "  کلینیک  ", "--user-name", "  " + seventy + " ", "--server",
                        " https://x.example.org ", "--lan-port"});
  EXPECT_EQ(c.clinicName, "کلینیک");
  EXPECT_EQ(c.userName, seventy.substr(0, 64));
  EXPECT_EQ(c.serverUrl, " https://x.example.org ");  // untrimmed
  EXPECT_EQ(c.lanPort, 47800);                        // an option without value is ignored
  EXPECT_FALSE(c.clinicIdFromCommandLine);

  // 64 UTF-16 units: Persian letters count one each, an emoji two and is not split.
  std::string persian;
  for (int i = 0; i < 70; ++i) persian += "ی";
  EXPECT_EQ(Load({"--user-name", persian}).userName.size(), 64u * 2);
  std::string emoji = std::string(63, 'u') + "\U0001F600";
  EXPECT_EQ(Load({"--user-name", emoji}).userName, std::string(63, 'u'));

  // "--lan" anywhere, even where a value is expected; options are exact words.
  EXPECT_TRUE(Load({"--clinic-name", "--lan"}).lanOnly);
  EXPECT_EQ(Load({"--clinic-name", "--lan"}).clinicName, "--lan");
  EXPECT_FALSE(Load({"--LAN", "--lan=1"}).lanOnly);
  // "--lan-connect" is LAN-only, with an address when one follows.
  AgentConfig lc = Load({"--lan-connect", " 10.0.0.5:5000 ", "--lan-port", "47801"});
  EXPECT_TRUE(lc.lanOnly && lc.lanConnect);
  EXPECT_EQ(lc.lanConnectAddress, "10.0.0.5:5000");
  EXPECT_EQ(lc.lanPort, 47801);
  AgentConfig bare = Load({"--lan-connect", "--lan-port", "47801"});
  EXPECT_TRUE(bare.lanOnly && bare.lanConnect);
  EXPECT_EQ(bare.lanConnectAddress, "");
  EXPECT_EQ(bare.lanPort, 47801);
  EXPECT_FALSE(Load({}).lanConnect);
  // A value that looks like an option is still the value.
  AgentConfig v = Load({"--clinic-name", "--user-name", "bob"});
  EXPECT_EQ(v.clinicName, "--user-name");
  EXPECT_EQ(v.userName, "");
}

TEST_F(ConfigTest, ServerOverridesAreCheckedAndSaved) {
  SetUser("ServerAddress", "old.example.org");
  SetUser("ServerPort", "443");
  SetUser("CaFile", "ca.pem");
  SetUser("ClinicId", "keep-me");

  // Invalid: ignored and nothing written.
  std::string before = ReadBytes(paths.userFile);
  AgentConfig bad = Load({"--server-address", "http://new.example.org", "--server-port", "8443"});
  EXPECT_EQ(bad.serverAddress, "old.example.org");
  EXPECT_EQ(bad.serverPort, "443");
  EXPECT_EQ(ReadBytes(paths.userFile), before);

  // Valid: applied and written to both files, other keys untouched.
  AgentConfig good = Load({"--server-address", " new.example.org ", "--server-port", "8443"});
  EXPECT_EQ(good.serverAddress, "new.example.org");
  EXPECT_EQ(good.serverPort, "8443");
  EXPECT_EQ(UserValue("ServerAddress"), "new.example.org");
  EXPECT_EQ(UserValue("ServerPort"), "8443");
  EXPECT_EQ(UserValue("ClinicId"), "keep-me");
  EXPECT_EQ(ReadProfileString(paths.programFile, "Agent", "ServerPort"), "8443");

  // Same values again: no write.
  std::filesystem::remove(paths.programFile);
  Load({"--server-port", "8443"});
  EXPECT_FALSE(std::filesystem::exists(paths.programFile));

  // An empty override keeps the loaded value.
  AgentConfig empty = Load({"--server-address", "  ", "--server-port", "9443"});
  EXPECT_EQ(empty.serverAddress, "new.example.org");
  EXPECT_EQ(empty.serverPort, "9443");
}

TEST_F(ConfigTest, ClinicFromCommandLine) {
  SetUser("ClinicId", "clinic-7");
  SetUser("ClinicName", "Seven");

  // Same id and no name: keeps the stored name, writes nothing.
  std::string before = ReadBytes(paths.userFile);
  AgentConfig same = Load({"--clinic-id", " clinic-7 ", "--clinic-name", ""});
  EXPECT_TRUE(same.clinicIdFromCommandLine);
  EXPECT_EQ(same.clinicName, "Seven");
  EXPECT_EQ(ReadBytes(paths.userFile), before);

  // A new id without a name is saved with the empty name.
  AgentConfig other = Load({"--clinic-id", "clinic-8", "--clinic-name", ""});
  EXPECT_EQ(other.clinicName, "");
  EXPECT_EQ(UserValue("ClinicId"), "clinic-8");
  EXPECT_EQ(UserValue("ClinicName"), "");

  // An invalid id is kept in memory for the identity page but never saved.
  before = ReadBytes(paths.userFile);
  AgentConfig invalid = Load({"--clinic-id", "bad id!"});
  EXPECT_EQ(invalid.clinicId, "bad id!");
  EXPECT_EQ(ReadBytes(paths.userFile), before);

  // A new name alone is not saved.
  Load({"--clinic-name", "Renamed"});
  EXPECT_EQ(UserValue("ClinicName"), "");
}

TEST_F(ConfigTest, SavesWriteTheirKeysToBothFiles) {
  AgentConfig c;
  c.clinicId = "c-1";
  c.clinicName = "درمانگاه";
  c.serverAddress = "s.example.org";
  c.serverPort = "444";
  c.caFile = "my.pem";
  c.allowMouse = false;
  c.allowKeyboard = true;
  c.runAsAdmin = true;
  c.SaveClinic(paths);
  c.SaveServer(paths);
  c.SavePermissions(paths);
  for (const std::string& file : {paths.userFile, paths.programFile}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(ReadBytes(file).substr(0, 2), "\xFF\xFE");
    EXPECT_EQ(ReadProfileString(file, "Agent", "ClinicName"), "درمانگاه");
    EXPECT_EQ(ReadProfileString(file, "Agent", "CaFile"), "my.pem");
    EXPECT_EQ(ReadProfileString(file, "Agent", "AllowMouse"), "0");
    EXPECT_EQ(ReadProfileString(file, "Agent", "AllowKeyboard"), "1");
    EXPECT_EQ(ReadProfileString(file, "Agent", "RunAsAdmin"), "1");
  }
  AgentConfig back = Load();
  EXPECT_EQ(back.clinicName, "درمانگاه");
  EXPECT_EQ(back.serverPort, "444");
  EXPECT_FALSE(back.allowMouse);
  EXPECT_TRUE(back.runAsAdmin);

  // A program folder that cannot be written is skipped silently.
  ConfigPaths broken = paths;
  broken.programFile = program.File("missing/agent.ini");
  c.clinicId = "c-2";
  c.SaveClinic(broken);
  EXPECT_EQ(UserValue("ClinicId"), "c-2");
}

TEST(ClinicId, Validity) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"a", true},         {"Clinic_1.main-2", true}, {std::string(64, 'z'), true}, {"", false},
      {std::string(65, 'z'), false}, {"with space", false}, {"کلینیک", false},  {"a/b", false},
      {"a:b", false},      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(IsValidClinicId(c.id), c.ok);
  }
}

TEST(CommandLine, RawWords) {
  char a0[] = "/usr/bin/RavoRemoteAgent";
  char a1[] = "--no-single-instance";
  char a2[] = "x--force-relayx";
  char* argv[] = {a0, a1, a2, nullptr};
  SetProcessCommandLine(3, argv);
  EXPECT_TRUE(CommandLineHas("--no-single-instance"));
  EXPECT_TRUE(CommandLineHas("--force-relay"));
  EXPECT_FALSE(CommandLineHas("--lan"));
  SetProcessCommandLine(0, nullptr);
  EXPECT_FALSE(CommandLineHas("--force-relay"));
}

}  // namespace

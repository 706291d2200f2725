// What a newcomer sees when the server cannot be reached: the first start
// without a server waits in the LAN-ready view and says how to set one, and
// each failure names its reason after the usual first line. Real sockets
// only: a TLS server of rtc with the certificate each case needs, a closed
// port, names that do not resolve. RAVO_FLOW_SHOTS=folder keeps the pictures.
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QImage>
#include <QPixmap>
#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "app/app.h"
#include "app/app_texts.h"
#include "config/build_settings.h"
#include "rtc/websocket.hpp"
#include "support/private_log.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "support/wait.h"
#include "ui/main_window.h"

namespace {

uint16_t UnusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool Resolves(const std::string& host) {
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, nullptr, &res) != 0) return false;
  ::freeaddrinfo(res);
  return true;
}

void Pump() { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); }

class FirstRun : public ::testing::Test {
 protected:
  void TearDown() override {
    if (app) app->Shutdown();
    app.reset();
  }

  AgentConfig Config(const std::string& address, uint16_t port, const std::string& caPem) {
    AgentConfig c;
    c.serverAddress = address;
    c.serverPort = std::to_string(port);
    if (!caPem.empty()) {
      c.caFile = dir.File("ca-" + std::to_string(++files) + ".pem");
      WriteBytes(c.caFile, caPem);
    }
    c.lanPort = 0;
    return c;
  }

  void Start(AgentConfig config) {
    AppOptions o;
    o.config = std::move(config);
    o.configPaths = ConfigPaths{dir.File("user.ini"), dir.File("program.ini"), dir.path()};
    o.elevated = false;
    o.systemBusAddress = "unix:path=/nonexistent/ravo-test-bus";
    o.noInput = true;
    o.lanBindAddress = "127.0.0.1";
    o.dpi = 96;
    o.verifySettingsCode = [](const std::string&) { return false; };
    o.listenForActivation = false;
    app = std::make_unique<App>(o);
    ASSERT_TRUE(app->Start());
  }

  bool WaitEnded() {
    return WaitUntil([&] { return app->State() == AgentState::Ended; }, std::chrono::seconds(30), Pump);
  }

  // The notice shown, in full.
  std::string Notice() const {
    for (const std::string& t : app->Window()->DrawnTexts())
      if (t.rfind(kServerLostFirstLine, 0) == 0 || t.rfind(kNoServer, 0) == 0) return t;
    return {};
  }

  // The picture of the window, kept under `name` when asked; its digest
  // tells the pictures apart.
  QByteArray Picture(const std::string& name) const {
    QImage image = app->Window()->grab().toImage();
    EXPECT_FALSE(image.isNull());
    if (const char* shots = getenv("RAVO_FLOW_SHOTS")) image.save(QString::fromStdString(std::string(shots) + "/" + name + ".png"));
    return QCryptographicHash::hash(
        QByteArray(reinterpret_cast<const char*>(image.constBits()), static_cast<int>(image.sizeInBytes())),
        QCryptographicHash::Sha256);
  }

  PrivateLog log;
  TempDir dir;
  int files = 0;
  std::unique_ptr<App> app;
};

TEST_F(FirstRun, EachFailureNamesItsReason) {
  TestCa ca("First-run CA"), other("Unrelated CA");
  const TestKeyCert good = ca.Issue({{"localhost"}, {"127.0.0.1"}});
  const TestKeyCert otherName = ca.Issue({{"wrong.example"}, {"127.0.0.2"}});
  auto tlsServer = [](const TestKeyCert& kc) {
    rtc::WebSocketServerConfiguration config;
    config.port = 0;
    config.bindAddress = "127.0.0.1";
    config.enableTls = true;
    config.certificatePem = kc.certPem;
    config.keyPem = kc.keyPem;
    return std::make_unique<rtc::WebSocketServer>(config);
  };
  auto goodServer = tlsServer(good), wrongNameServer = tlsServer(otherName);
  const uint16_t closed = UnusedPort();

  struct Case {
    const char* name;
    AgentConfig config;
    std::string reason;  // the second paragraph
  } cases[] = {
      {"untrusted-certificate", Config("127.0.0.1", goodServer->port(), other.certPem()),
       std::string(kFailUntrusted[0]) + "127.0.0.1:" + std::to_string(goodServer->port()) + kFailUntrusted[1]},
      {"wrong-host-name", Config("localhost", wrongNameServer->port(), ca.certPem()),
       std::string(kFailWrongHost[0]) + "localhost:" + std::to_string(wrongNameServer->port()) + kFailWrongHost[1]},
      {"closed-port", Config("127.0.0.1", closed, ca.certPem()),
       std::string(kFailRefused[0]) + "127.0.0.1:" + std::to_string(closed) + kFailRefused[1]},
      {"unknown-name", Config("no-such-server.invalid", 3219, ca.certPem()),
       std::string(kFailNameNotFound[0]) + "no-such-server.invalid:3219" + kFailNameNotFound[1]},
  };
  std::set<QByteArray> pictures;
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    Start(k.config);
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(app->Window()->CurrentView(), kViewLanMode);
    EXPECT_EQ(Notice(), std::string(kServerLostFirstLine) + "\r\n\r\n" + k.reason);
    EXPECT_TRUE(pictures.insert(Picture("failure-" + std::string(k.name))).second) << "the same picture as before";
    app->Shutdown();
    app.reset();
  }
  // The log keeps the library's own words.
  const std::string text = log.Text();
  for (const char* words : {"certificate verify failed: unable to get local issuer certificate",
                            "certificate verify failed: hostname mismatch", "TCP connection failed: connection refused",
                            "DNS resolution failed"})
    EXPECT_NE(text.find(words), std::string::npos) << words << "\n" << text;
}

TEST_F(FirstRun, WithoutAServerTheAgentWaitsForTheLan) {
  const std::string builtIn = std::string("https://") + kDefaultServerHost;
  if (!*kDefaultServerHost) GTEST_SKIP() << "this build has no default server";
  if (Resolves(kDefaultServerHost)) GTEST_SKIP() << kDefaultServerHost << " resolves here";
  struct Case {
    const char* name;
    std::string address;
    int lanPort;
    std::string rest;  // after the no-server line
  } cases[] = {
      {"first-run", builtIn, UnusedPort(), kLanReady},
      {"first-run-no-default", "", UnusedPort(), kLanReady},
      {"first-run-lan-off", builtIn, 0, kLanOff},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    AgentConfig c = Config(k.address, 3219, "");
    c.lanPort = k.lanPort;
    Start(c);
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(Notice(), std::string(kNoServer) + "\r\n\r\n" + k.rest);
    EXPECT_EQ(app->LanPort() > 0, k.lanPort > 0);
    auto texts = app->Window()->DrawnTexts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "حالت شبکه داخلی (بدون اینترنت)"), texts.end());
    Picture(k.name);
    app->Shutdown();
    app.reset();
  }
  EXPECT_NE(log.Text().find("signaling: no support server set"), std::string::npos);
}

// A server someone chose that does not exist is a failure, not a first run.
TEST_F(FirstRun, AChosenServerThatDoesNotResolveIsAFailure) {
  AgentConfig c = Config("https://" + std::string(kDefaultServerHost), 3219, "");
  c.serverUrl = "https://no-such-server.invalid:3219";
  Start(c);
  ASSERT_TRUE(WaitEnded());
  EXPECT_EQ(Notice().rfind(kServerLostFirstLine, 0), 0u) << Notice();
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new QtAppEnvironment("first_run_test"));
  QApplication::setQuitOnLastWindowClosed(false);
  return RUN_ALL_TESTS();
}

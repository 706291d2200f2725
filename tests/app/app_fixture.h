#pragma once
// Runs App with its real windows (offscreen) against the scriptable support
// server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPixmap>
#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "app/app.h"
#include "platform/paths.h"
#include "support_server/server_fixture.h"
#include "ui/main_window.h"
#include "ui/session_banner.h"

class AppFixture : public SupportServerTest {
 protected:
  void TearDown() override {
    if (app) app->Shutdown();
    app.reset();
    server.Stop();
  }

  AgentConfig BaseConfig() const {
    AgentConfig c;
    c.serverAddress = "127.0.0.1";
    c.serverPort = std::to_string(server.Port());
    c.caFile = certs->caFile;
    c.clinicId = "C-17";
    c.clinicName = "درمانگاه نمونه";
    c.lanPort = 0;
    return c;
  }

  void StartApp(AgentConfig config) {
    AppOptions o;
    o.config = std::move(config);
    o.configPaths = ConfigPaths{certs->dir + "/user.ini", certs->dir + "/program.ini", certs->dir};
    o.elevated = false;
    // polkit is never asked from a test: this bus does not exist.
    o.systemBusAddress = "unix:path=/nonexistent/ravo-test-bus";
    o.iceBindAddress = "127.0.0.1";
    o.lanBindAddress = "127.0.0.1";
    o.dpi = 96;
    o.verifySettingsCode = [](const std::string& code) { return code == "2468"; };
    // No file manager is started from a test; the reveals are counted.
    o.revealFile = [this](const std::string& path) { reveals.push_back(path); };
    // The open-file dialog's answer.
    o.chooseFiles = [this] { return filesToSend; };
    if (adjustOptions) adjustOptions(o);
    app = std::make_unique<App>(o);
    ASSERT_TRUE(app->Start());
  }

  // A TCP port on loopback that was free a moment ago (for a LAN listener).
  static int FreeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }

  static void Pump() { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); }

  // A test's own options on top of StartApp's (e.g. a clock).
  std::function<void(AppOptions&)> adjustOptions;

  bool WaitState(AgentState s, int ms = 15000) {
    return PumpUntil([&] { return app->State() == s; }, ms, Pump);
  }
  std::optional<nlohmann::json> WaitAgent(const std::string& type, int ms = 15000) {
    return server.WaitAgent(type, ms, Pump);
  }
  // Lets queued events of the loop and the network settle.
  void Settle(int ms = 300) {
    PumpUntil([] { return false; }, ms, Pump);
  }

  void ToRegistered(AgentConfig config) {
    StartApp(std::move(config));
    ASSERT_TRUE(WaitState(AgentState::Registered));
  }
  void ToConsent(const std::string& technician = "علی") {
    app->Callbacks().sendRequest("  چاپگر کار نمیکند  ");
    ASSERT_TRUE(WaitAgent("request"));
    server.Command({{"cmd", "send"},
                    {"msg", {{"type", "connect-request"}, {"technician", technician}, {"requestNo", 31},
                             {"iceServers", nlohmann::json::array()}}}});
    ASSERT_TRUE(WaitState(AgentState::ConsentPending));
  }

  bool Shows(const std::string& fragment) const {
    auto texts = app->Window()->DrawnTexts();
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& t) { return t.find(fragment) != std::string::npos; });
  }
  bool ShowsExact(const std::string& text) const {
    auto texts = app->Window()->DrawnTexts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }
  // Opens the settings page and unlocks it as a technician would.
  void OpenUnlockedSettings() {
    app->Callbacks().openSettings();
    auto* edit = app->Window()->findChild<QLineEdit*>("editCode");
    ASSERT_NE(edit, nullptr);
    edit->setText("2468");
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(app->Window(), &enter);
  }
  // RAVO_FLOW_SHOTS=folder keeps a picture of the window (and the banner
  // when shown) under `name`, for looking at the states by eye.
  void Snap(const std::string& name) const {
    const char* dir = getenv("RAVO_FLOW_SHOTS");
    if (!dir) return;
    app->Window()->grab().save(QString::fromStdString(std::string(dir) + "/" + name + ".png"));
    if (app->Banner()->isVisible())
      app->Banner()->grab().save(QString::fromStdString(std::string(dir) + "/" + name + "-banner.png"));
  }
  std::vector<std::string> Texts() const { return app->Window()->DrawnTexts(); }

  std::vector<std::string> reveals;
  std::vector<std::string> filesToSend;
  std::unique_ptr<App> app;
};

// One QApplication for the whole binary.
inline int RunAppTests(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication qapp(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// The LAN viewer page of the real App against a scripted agent side: the
// address rules, the page's texts, the viewer window and the generation
// checks (reports of a viewer the App removed change nothing).
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>

#include "app/app_fixture.h"
#include "lan/lan_viewer.h"
#include "lan/lan_viewer_window.h"
#include "lan/scripted_agent.h"
#include "lan/viewer_texts.h"
#include "screen/screen_messages.h"
#include "ui/ui_types.h"

namespace t = viewer_text;

namespace {

class ViewerAppTest : public AppFixture {
 protected:
  void Open() {
    AgentConfig c = BaseConfig();
    ToRegistered(c);
    app->Callbacks().openLanViewer();
    ASSERT_EQ(app->Window()->CurrentView(), kViewLanViewer);
    agent.pump = [] { Pump(); };
  }
  ScriptedAgent agent;
};

TEST_F(ViewerAppTest, RejectedAddressesMakeNoViewer) {
  Open();
  for (const char* bad : {"", "192.168.1.20:0", "192.168.1.20:70000", "192.168.1.20:", "a b", "10.0.0.1%2"}) {
    SCOPED_TRACE(bad);
    app->Callbacks().lanConnect(bad, "");
    EXPECT_EQ(app->Viewer(), nullptr);
    EXPECT_TRUE(ShowsExact(t::kBadAddress));
  }
}

TEST_F(ViewerAppTest, AcceptedOpensTheWindowAndTheEndIsReported) {
  Open();
  app->Callbacks().lanConnect("  127.0.0.1:" + std::to_string(agent.Port()) + " ", " 123456 ");
  ASSERT_NE(app->Viewer(), nullptr);
  EXPECT_TRUE(ShowsExact(std::string(t::kConnectingPrefix) + "127.0.0.1" + t::kConnectingSuffix));
  auto hello = agent.WaitSignal("lan-hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->value("password", ""), "123456");
  EXPECT_EQ(hello->value("technician", "?"), "");
  EXPECT_EQ(hello->value("agentVersion", ""), "0.2.0");
  ASSERT_TRUE(PumpUntil([&] { return ShowsExact(t::kSocketOpen); }, 5000, Pump));
  agent.Send({{"type", "accepted"}, {"mouse", false}, {"keyboard", false}});
  ASSERT_TRUE(PumpUntil([&] { return app->Viewer() && app->Viewer()->HasWindow(); }, 5000, Pump));
  auto* window = dynamic_cast<LanViewerWindow*>(app->Viewer()->Window());
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_NE(window->windowTitle().toStdString().find(t::kTitleViewOnly), std::string::npos);
  // The page, opened again, says where the picture is.
  app->Callbacks().openLanViewer();
  EXPECT_TRUE(Shows(" — تصویر در پنجره جداگانه است."));

  agent.Offer();
  ASSERT_TRUE(PumpUntil([&] { return agent.ChannelsOpen(); }, 10000, Pump));
  agent.ctrl->send(ScreenHeaderText(320, 200, 2, 0));
  ASSERT_TRUE(agent.WaitCtrl("quality"));
  EXPECT_NE(window->windowTitle().toStdString().find(" — مانیتور 1 از 2"), std::string::npos);
  if (const char* dir = getenv("RAVO_FLOW_SHOTS")) window->grab().save(QString(dir) + "/lan-viewer-window.png");

  agent.Send({{"type", "end"}});
  ASSERT_TRUE(PumpUntil([&] { return app->Viewer() == nullptr; }, 5000, Pump));
  EXPECT_TRUE(ShowsExact(t::kAgentEnded));
}

TEST_F(ViewerAppTest, LateReportsOfARemovedViewerChangeNothing) {
  Open();
  app->Callbacks().lanConnect("127.0.0.1:" + std::to_string(agent.Port()), "");
  ASSERT_TRUE(agent.WaitSignal("lan-hello"));
  app->Callbacks().lanDisconnect();
  EXPECT_EQ(app->Viewer(), nullptr);
  EXPECT_TRUE(ShowsExact("اتصال قطع شد."));
  ASSERT_TRUE(agent.WaitSignal("end"));
  // The agent's answer and the socket's close come too late.
  agent.Send({{"type", "denied"}});
  agent.CloseSocket();
  Settle(500);
  EXPECT_TRUE(ShowsExact("اتصال قطع شد."));
  EXPECT_FALSE(ShowsExact(t::kDenied));

  // A new connection is a new viewer; the old one's reports stay out.
  ScriptedAgent second;
  second.pump = [] { Pump(); };
  app->Callbacks().lanConnect("127.0.0.1:" + std::to_string(second.Port()), "");
  ASSERT_TRUE(second.WaitSignal("lan-hello"));
  second.Send({{"type", "busy"}});
  ASSERT_TRUE(PumpUntil([&] { return ShowsExact(t::kBusy); }, 5000, Pump));
  EXPECT_EQ(app->Viewer(), nullptr);
}

// Without a server: the LAN-ready view's button opens the page, a
// connection runs from it, its password box is emptied after the end, and
// "back" returns to the LAN-ready view.
TEST_F(ViewerAppTest, LanOnlyReadyViewOffersTheViewer) {
  AgentConfig c = BaseConfig();
  c.lanOnly = true;
  c.lanPort = FreeLoopbackPort();
  StartApp(c);
  ASSERT_EQ(app->Window()->CurrentView(), kViewLanMode);
  auto* button = app->Window()->findChild<QWidget*>("button103");
  ASSERT_NE(button, nullptr);
  ASSERT_TRUE(button->isVisible());
  if (const char* dir = getenv("RAVO_FLOW_SHOTS")) app->Window()->grab().save(QString(dir) + "/lan-only-ready.png");
  QMetaObject::invokeMethod(button, "click");
  ASSERT_EQ(app->Window()->CurrentView(), kViewLanViewer);

  agent.pump = [] { Pump(); };
  auto* password = app->Window()->findChild<QLineEdit*>("editLanPassword");
  ASSERT_NE(password, nullptr);
  password->setText("123456");
  app->Callbacks().lanConnect("127.0.0.1:" + std::to_string(agent.Port()), password->text().toStdString());
  auto hello = agent.WaitSignal("lan-hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->value("password", ""), "123456");
  agent.Send({{"type", "accepted"}});
  ASSERT_TRUE(PumpUntil([&] { return app->Viewer() && app->Viewer()->HasWindow(); }, 5000, Pump));
  agent.Send({{"type", "end"}});
  ASSERT_TRUE(PumpUntil([&] { return app->Viewer() == nullptr; }, 5000, Pump));
  EXPECT_TRUE(ShowsExact(t::kAgentEnded));
  EXPECT_TRUE(password->text().isEmpty()) << "a spent password stayed in the box";
  EXPECT_EQ(app->State(), AgentState::Ended);

  app->Callbacks().back();
  EXPECT_EQ(app->Window()->CurrentView(), kViewLanMode);
}

// --lan-connect ADDRESS starts LAN-only on the page with the address filled in.
TEST_F(ViewerAppTest, LanConnectOptionOpensThePage) {
  AgentConfig c = BaseConfig();
  c.lanOnly = c.lanConnect = true;
  c.lanConnectAddress = "10.0.0.5";
  StartApp(c);
  ASSERT_EQ(app->Window()->CurrentView(), kViewLanViewer);
  auto* address = app->Window()->findChild<QLineEdit*>("editLanIp");
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(address->text().toStdString(), "10.0.0.5");
}

}  // namespace

int main(int argc, char** argv) { return RunAppTests(argc, argv); }

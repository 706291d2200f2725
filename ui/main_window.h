#pragma once
// The agent's main window: a fixed-size right-to-left window that shows one
// of nine views. It owns no logic; the application tells it what to show
// through the operations below and hears about every user action through
// UiCallbacks. UI thread only.
//
// Texts from outside (names, reasons, codes, notices) are shown cut to the
// lengths of ui_texts.h. Each view, when shown, puts the keyboard focus on
// its primary button or its first box, so Enter is the view's primary
// action; views without a primary action keep Enter to themselves.
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/ui_types.h"

enum class UiBeep { Warning, Question };

// The window's buttons. Each is a child named "button<id>" ("toggle<id>"
// for the permission toggles); what a button does depends on the view.
enum class MainButton : int {
  Gear = 100,
  Primary = 101,    // also Enter
  Secondary = 102,  // also Escape in views 4 and 8
  Third = 103,
  Fourth = 104,
  ToggleMouse = 110,
  ToggleKeyboard = 111,
  ToggleAdmin = 112,
  ChooseFile = 120,
};

struct MainWindowOptions {
  // Logical DPI every length and font is scaled by; 0 reads the screen's.
  int dpi = 0;
  // Milliseconds of a steady clock (settings lockout); default TickCountMs.
  std::function<uint64_t()> clock;
  // The settings lock. The application supplies whether a security code is
  // provisioned for this deployment and the check of a typed code; without
  // a provisioned code every attempt is wrong and the settings stay locked.
  bool settingsCodeProvisioned = false;
  std::function<bool(const std::string& code)> verifySettingsCode;
  // The computer's IPv4 addresses, refreshed when views 2, 3 and 6 open;
  // default ListIPv4Addresses.
  std::function<std::vector<std::string>()> listAddresses;
  // Default QApplication::beep.
  std::function<void(UiBeep)> beep;
  // Picks the server-certificate file; default a Qt file dialog.
  std::function<std::optional<std::string>(QWidget* owner)> chooseCertificateFile;
};

class MainWindow : public QWidget {
 public:
  explicit MainWindow(UiCallbacks callbacks, MainWindowOptions options = {});
  ~MainWindow() override;

  // Views. Each stores its texts and rebuilds the view when it is current.
  void ShowClinicSetup(const std::string& clinicId, const std::string& clinicName,
                       const std::string& message);
  void ShowConnecting();
  void ShowRequestForm();
  void ShowRequestRegistered();
  // View 4; pulls the window to the front, flashes it and beeps. The 1 s
  // timer fires `tick` while the view is shown.
  void ShowConsent(const std::string& technicianName, const std::string& lanComputerName,
                   int32_t seconds);
  void SetCountdown(int32_t seconds);
  // View 5; minimises the window unless it was already in view 5 or 8.
  void ShowSession(const std::string& technicianName, bool lanOffered,
                   const std::string& lanComputerName);
  // View 6, a notice (`retryOffered` adds "درخواست دوباره", the primary
  // action). `compact` is the LAN-ready form, which also offers the
  // permission toggles and "اتصال در شبکه داخلی" (openLanViewer). While a
  // LAN listener runs (SetLanInfo with a port) the view adds the LAN block:
  // this computer's addresses and the LAN password.
  void ShowLanMode(const std::string& infoText, bool retryOffered, bool compact);
  // The LAN block of views 2, 3 and 6: the listener's port (0: none runs, no
  // block), this computer's IPv4 addresses and the current LAN password
  // (empty: none). Call it again whenever one of them changes; the shown
  // view is redrawn. The addresses are refreshed from
  // MainWindowOptions::listAddresses whenever views 2, 3 and 6 open.
  void SetLanInfo(int port, const std::vector<std::string>& addresses, const std::string& password);
  // View 8, the LAN viewer form: address box, password box, status line,
  // primary "اتصال" / "قطع اتصال" (lanConnect / lanDisconnect) and "بازگشت"
  // (back). A non-empty `ip` fills the address box; the password box is
  // cleared when coming from another view. `connected` turns the primary
  // button into "disconnect" and makes both boxes read-only; while not
  // connected the address box has the focus.
  void ShowLanViewer(const std::string& ip, const std::string& statusText, bool statusIsError,
                     bool connected);
  // Only the status line and the connected state of view 8, boxes untouched;
  // the view is not shown when another one is current.
  void SetLanViewerStatus(const std::string& statusText, bool statusIsError, bool connected);

  // Drawn texts.
  void SetClinic(const std::string& name, const std::string& clinicId);
  // Empty values show "…".
  void SetCode(const std::string& code, const std::string& password);
  // The request number of the session view; with isNote the text is the
  // session note line instead.
  void SetSupportNumber(const std::string& text, bool isNote = false);
  // The session note line (file transfer progress); warnings are red.
  // An empty text clears it.
  void SetSessionNote(const std::string& text, bool warning);
  // A warning under the text of view 6 (empty: none).
  void SetLanNotice(const std::string& text);
  // Empties view 8's password box (a password admits one connection).
  void ClearLanViewerPassword();
  // The LAN password and the listener's port alone (see SetLanInfo).
  void SetLanPassword(const std::string& password);
  void SetLanPort(int port);
  void SetServerStatus(int indicator);  // ServerIndicator
  void SetPerms(UiPerms perms);

  // Settings (view 7).
  void ShowSettings(const UiSettings& current, bool clinicChangeAllowed,
                    const std::string& message);
  void SetSettingsMessage(bool ok, const std::string& text);
  void LeaveSettings();

  // Restores or shows the window and activates it, on top of the others;
  // keeps it on top while `keepTopmost` until the consent view is left.
  void BringToFront(bool keepTopmost);

  // Closes the window for good and quits the event loop (the application's
  // close reaction). Until then every close request, including the one
  // QApplication::quit() makes, is turned into denyConsent or closeWindow
  // and refused, so shutting down must go through here.
  void Destroy();

  int CurrentView() const;
  UiPerms Perms() const;
  // The texts drawn for the current view, in drawing order (diagnostics and
  // tests); child controls are not included.
  std::vector<std::string> DrawnTexts() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> d;
};

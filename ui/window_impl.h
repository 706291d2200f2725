#pragma once
// The main window's inside, shared by its files (private to ui/). From the
// top down:
//   main_window.cpp           the public operations; builds the page table
//   page_*.cpp                one view (or a group of small ones) each: its
//                             entry in the page table
//   settings_lock_view.cpp    the settings' locked face and unlock attempt
//   view_switching.cpp        entering, laying out, focusing and leaving views;
//                             the buttons' actions
//   main_window_children.cpp  the child controls
//   main_window_paint.cpp     the common frame, the clinic card, the status bar
//   main_window_wm.cpp        the window manager: restoring, staying on top
//   problem_box.cpp           the problem box: length limit, line spacing
#include <QImage>
#include <QLineEdit>
#include <QRect>
#include <QString>
#include <QTextEdit>
#include <QTimer>
#include <array>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ui/main_window.h"
#include "ui/settings_lock_state.h"
#include "ui/styled_button.h"
#include "ui/ui_style.h"
#include "ui/view_canvas.h"

struct MainWindow::Impl {
  using Canvas = ViewCanvas;
  struct Controls;

  // One view: where its controls go and what its buttons do (`layout`), what
  // it draws (`paint`), its Escape and window-close reactions, where the
  // keyboard focus goes when it is shown, and what entering and leaving it
  // switch on and off. Buttons a view does not bind do nothing there.
  struct ViewPage {
    bool gear = false;
    // The technician's keys reach this view: none may press a button, only
    // the mouse does.
    bool keysPressNothing = false;
    std::function<void(Controls&)> layout;
    std::function<void(Canvas&)> paint;
    std::function<void()> escape;
    std::function<void()> close;
    std::function<QWidget*()> focus;
    std::function<void()> enter;
    std::function<void()> leave;
  };

  // Places, shows and binds the controls of one view. Everything the view
  // does not ask for is hidden afterwards.
  struct Controls {
    Impl& d;
    std::vector<QWidget*> shown;

    void Box(QWidget* w, const QRect& r96) {
      d.Place(w, r96);
      shown.push_back(w);
    }
    void Button(MainButton id, ButtonStyle style, const char* text, const QRect& r96,
                std::function<void()> action) {
      StyledButton* b = d.Button(id);
      b->SetStyle(style);
      b->setText(QString::fromUtf8(text));
      Box(b, r96);
      d.actions[id] = std::move(action);
    }
    void Toggles(int firstRow) {
      for (int i = 0; i < 3; ++i) {
        Box(d.toggles[i], QRect(20, firstRow + 24 * i, 400, 24));
        d.toggles[i]->SetOn(d.PermissionAt(i));
      }
    }
  };

  static QString Q(const std::string& s) { return QString::fromStdString(s); }
  static std::string U(const QString& s) { return s.toStdString(); }

  template <class F, class... A>
  static void Fire(const F& f, A&&... args) {
    if (f) f(std::forward<A>(args)...);
  }

  // Positions at 96 DPI.
  static constexpr QRect kPrimarySlot{176, 420, 244, 36};
  static constexpr QRect kSecondarySlot{20, 420, 144, 36};
  static constexpr QRect kHalfRight{226, 364, 194, 40};
  static constexpr QRect kHalfLeft{20, 364, 194, 40};
  static constexpr int kClientWidth = 440;
  static constexpr int kClientHeight = 520;
  static constexpr int kProblemLimit = 1000;

  MainWindow* q;
  UiCallbacks cb;
  MainWindowOptions opt;
  Scale s;
  FontSet fonts;
  QImage logo;

  int view = kViewConnecting;
  int settingsReturnView = kViewConnecting;
  bool keepTopmost = false;
  bool destroying = false;

  // Texts handed over by the application.
  std::string clinicName, clinicId, code, password;
  std::string clinicSetupMessage;
  bool problemRequired = false;
  std::string technician, lanComputer;
  int32_t countdown = 0;
  bool sessionLanOffered = false;
  std::string supportNumber, sessionNote;
  bool sessionNoteWarning = false;
  std::string lanPassword;
  int lanPort = 0;
  std::string lanInfo;
  // Under the LAN mode view's text: someone tried to guess the LAN password.
  std::string lanNotice;
  bool lanRetry = false, lanCompact = false;
  std::vector<std::string> addresses;
  int serverStatus = kServerConnecting;
  UiPerms perms;
  bool clinicChangeAllowed = true;
  std::string settingsMessage;
  bool settingsMessageOk = false;
  SettingsLockState lock;
  std::string lanViewerStatus;
  bool lanViewerStatusError = false, lanViewerConnected = false;

  // Children.
  QLineEdit *editClinicId, *editClinicName, *editServer, *editPort, *editCaFile, *editLanIp, *editLanPassword,
      *editCode;
  QTextEdit* editProblem;
  std::map<MainButton, StyledButton*> buttons;
  std::array<StyledButton*, 3> toggles{};
  QTimer consentTimer;

  std::array<ViewPage, 9> pages;
  // What the buttons of the current view do; rebuilt by every layout.
  std::map<MainButton, std::function<void()>> actions;

  Impl(MainWindow* owner, UiCallbacks callbacks, MainWindowOptions options);

  StyledButton* Button(MainButton id) const { return buttons.at(id); }
  const QFont& Font(FontRole role) const { return fonts.Get(role); }

  // Children (main_window_children.cpp).
  QLineEdit* MakeEdit(const char* name, int limit, bool digitsOnly, bool rightToLeft);
  StyledButton* MakeButton(MainButton id, ButtonStyle style, const char* text = nullptr);
  void CreateChildren();
  void Place(QWidget* w, const QRect& r) { w->setGeometry(s(r.x(), r.y(), r.width(), r.height())); }

  // The page table, one entry per view (page_*.cpp).
  void BuildPages();
  void BuildClinicSetupPage();
  void BuildConnectingPage();
  void BuildRequestFormPage();
  void BuildWaitingPage();
  void BuildConsentPage();
  void BuildSessionPage();
  void BuildLanModePage();
  void BuildSettingsPage();
  void BuildLanViewerPage();

  // Switching views (view_switching.cpp).
  const ViewPage& Page() const { return pages[view]; }
  void SetView(int v, bool leavingSettings = false);
  void Layout();
  void FocusView();
  void Focus(QWidget* w);
  void RefreshAddresses();

  // Actions (view_switching.cpp).
  void OnButton(MainButton id);
  void Primary();
  void Escape();
  void Close();
  bool PermissionAt(int i) const { return i == 0 ? perms.mouse : i == 1 ? perms.keyboard : perms.admin; }
  void FlipPermission(int i);
  void UpdateToggles();

  // The request form (page_request.cpp) and its problem box (problem_box.cpp).
  void SubmitProblem();
  void SetUpProblemBox();
  void OnProblemChanged();
  void TightenProblemLines();

  // The settings (page_settings.cpp) and their lock (settings_lock_view.cpp).
  void LayoutSettings(Controls& c);
  void PaintSettings(Canvas& c) const;
  void LayoutLockedSettings(Controls& c);
  void PaintLockedSettings(Canvas& c) const;
  void TryUnlock();
  UiSettings SettingsTexts() const;
  // Back to the view the settings were opened from (view_switching.cpp).
  void Leave();

  // The window manager (main_window_wm.cpp).
  void SetTopmost(bool on);
  void Restore();

  // Painting (main_window_paint.cpp).
  void Paint(QPainter& p, std::vector<std::string>* record) const;
  void PaintClinic(Canvas& c, bool codes) const;
  void PaintStatusBar(Canvas& c) const;
};

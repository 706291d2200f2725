#pragma once
// Types shared between the windows and the application that drives them.
// Strings are UTF-8 throughout; the windows convert at their edge.
#include <functional>
#include <string>

// The permissions the user grants the technician.
struct UiPerms {
  bool mouse = false;
  bool keyboard = false;
  bool admin = false;

  friend bool operator==(const UiPerms&, const UiPerms&) = default;
};

// Texts of the settings page's boxes, exactly as typed (not trimmed).
struct UiSettings {
  std::string serverAddress;
  std::string port;
  std::string caFile;

  friend bool operator==(const UiSettings&, const UiSettings&) = default;
};

// The server indicator in the status bar.
enum ServerIndicator : int {
  kServerConnecting = 0,
  kServerConnected = 1,
  kServerDisconnected = 2,
  kServerLan = 3,
};

// The main window's views.
enum UiView : int {
  kViewClinicSetup = 0,
  kViewConnecting = 1,
  kViewRequestForm = 2,
  kViewWaiting = 3,
  kViewConsent = 4,
  kViewSession = 5,
  kViewLanMode = 6,
  kViewSettings = 7,
  kViewLanViewer = 8,
};

// User actions reported by the main window, in this order. An empty member
// makes its action a no-op. All are called on the UI thread.
struct UiCallbacks {
  std::function<void(const std::string& clinicId, const std::string& clinicName)> submitIdentity;
  std::function<void(const std::string& problemText)> sendRequest;
  std::function<void()> cancelRequest;
  std::function<void(UiPerms)> changePermissions;
  std::function<void()> acceptConsent;
  std::function<void()> denyConsent;
  std::function<void()> endSession;
  std::function<void()> sendFile;
  std::function<void()> restart;
  std::function<void()> closeWindow;
  std::function<void()> tick;
  std::function<void()> openSettings;
  std::function<void(const UiSettings&)> saveSettings;
  std::function<void(const UiSettings&)> testSettings;
  std::function<void()> changeClinic;
  std::function<void()> openLanViewer;
  std::function<void(const std::string& ip, const std::string& password)> lanConnect;
  std::function<void()> lanDisconnect;
  std::function<void()> back;
};

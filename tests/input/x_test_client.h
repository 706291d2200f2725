#pragma once
#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A small X client for the input tests: it makes windows (optionally
// claiming a process id), records the input events they receive, and can
// move the keyboard focus or the EWMH active window.
class XTestClient {
 public:
  struct Event {
    int type = 0;         // KeyPress, KeyRelease, ButtonPress, ButtonRelease
    unsigned detail = 0;  // key code or button
    int x = 0, y = 0;     // root coordinates
  };

  explicit XTestClient(const std::string& display);
  ~XTestClient();
  bool ok() const { return display_ != nullptr; }
  Display* display() const { return display_; }

  // A mapped, override-redirect window that records input. pid 0: no
  // _NET_WM_PID.
  Window CreateWindow(int x, int y, int width, int height, int pid);
  // A child window, as a reparenting window manager puts an application's
  // window into its frame (with WM_STATE when `managed`).
  Window CreateChild(Window parent, int x, int y, int width, int height, int pid, bool managed);
  void SetDesktopType(Window w);
  void DestroyWindow(Window w);
  void Focus(Window w);
  void SetActiveProperty(Window w);  // root's _NET_ACTIVE_WINDOW
  void DeleteActiveProperty();
  Window FocusedWindow();
  // The window's _NET_WM_PID; 0 when it has none.
  int ClaimedPid(Window w);
  std::pair<int, int> Pointer();

  // Waits (bounded) until `count` input events arrived, returns those seen.
  std::vector<Event> WaitEvents(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void Drain();
  // Waits until the pointer is at (x, y); false on timeout.
  bool WaitPointer(int x, int y, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::string KeyName(unsigned keycode);  // XKB name, e.g. "AC01"

 private:
  Display* display_ = nullptr;
  std::vector<Window> windows_;
};

// Plays the window manager's part of EWMH: announces itself on the root
// window and answers _NET_ACTIVE_WINDOW requests by updating the property,
// except for windows it is told to refuse.
class FakeWindowManager {
 public:
  explicit FakeWindowManager(const std::string& display);
  ~FakeWindowManager();
  void Refuse(Window w) {
    std::lock_guard lock(mutex_);
    refused_.push_back(w);
  }
  int Requests() const { return requests_.load(); }

 private:
  void Run();
  Display* display_ = nullptr;
  Window check_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Window> refused_;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

#pragma once
#include <functional>
#include <memory>
#include <string>

// Administrator access on this platform is an authorization of polkit for
// this very process, never a process of ours that runs as root: on X11 the
// agent needs no privilege to inject input, only the user's and an
// administrator's leave to let it reach windows of root's programs.
inline constexpr char kAdminWindowsAction[] = "org.ravoremote.agent.control-administrator-windows";

struct AdminAnswer {
  bool granted = false;
  // When not granted, the number of the "elevation declined or failed" log
  // line: 1 not authorized, 3 dismissed by the user, 4 polkit could not be
  // asked (no system bus, no polkit, no such action).
  int code = 0;
  // Why, for the log: the D-Bus error, or empty.
  std::string detail;
};

// One question to polkit, with user interaction allowed (polkit's agent
// shows the authentication dialog). Asynchronous: the event loop keeps
// running while the user authenticates, and `done` runs once on the UI
// thread. Destroying the object before the answer cancels the question and
// `done` never runs.
class AdminAuthorization {
 public:
  // `busAddress`: the system bus when empty, else a D-Bus address (tests).
  static std::unique_ptr<AdminAuthorization> Ask(const std::string& busAddress, std::function<void(AdminAnswer)> done);
  ~AdminAuthorization();
  AdminAuthorization(const AdminAuthorization&) = delete;
  AdminAuthorization& operator=(const AdminAuthorization&) = delete;

  struct State;

 private:
  explicit AdminAuthorization(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

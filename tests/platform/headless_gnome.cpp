#include "platform/headless_gnome.h"

#include <dbus/dbus.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/wait.h"

namespace {

bool InPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

bool NamesOwned(const std::vector<const char*>& names) {
  DBusError err;
  dbus_error_init(&err);
  DBusConnection* c = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
  if (!c) {
    dbus_error_free(&err);
    return false;
  }
  dbus_connection_set_exit_on_disconnect(c, false);
  bool all = true;
  for (const char* n : names) all = all && dbus_bus_name_has_owner(c, n, nullptr);
  dbus_connection_close(c);
  dbus_connection_unref(c);
  return all;
}

}  // namespace

bool HeadlessGnome::Spawn(BackgroundProcess& p, const std::string& name, const std::vector<std::string>& argv) {
  // Each program's output goes to a log in the folder, not the test's.
  std::vector<std::string> shell = {"sh", "-c", "exec \"$0\" \"$@\" >>\"$RAVO_GNOME_LOG\" 2>&1"};
  shell.insert(shell.end(), argv.begin(), argv.end());
  setenv("RAVO_GNOME_LOG", dir_.File(name + ".log").c_str(), 1);
  return p.Spawn(shell);
}

std::unique_ptr<HeadlessGnome> HeadlessGnome::Start(int width, int height, std::string& whyNot) {
  for (const char* program : {"dbus-daemon", "pipewire", "wireplumber", "mutter"}) {
    if (!InPath(program)) {
      whyNot = std::string(program) + " is not installed (scripts/setup installs it)";
      return nullptr;
    }
  }
  std::unique_ptr<HeadlessGnome> g(new HeadlessGnome());
  const std::string root = g->dir_.path();
  if (root.empty()) {
    whyNot = "no temporary folder";
    return nullptr;
  }
  const std::string runtime = root + "/run";
  std::filesystem::create_directories(root + "/home");
  mkdir(runtime.c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  setenv("HOME", (root + "/home").c_str(), 1);
  for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
    setenv(v, (root + "/home/" + v).c_str(), 1);
  // Nothing of the machine's own desktop: settings in memory, no
  // accessibility bus, no X display, software rendering.
  setenv("GSETTINGS_BACKEND", "memory", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("PIPEWIRE_REMOTE");
  unsetenv("PIPEWIRE_RUNTIME_DIR");
  const std::string bus = "unix:path=" + runtime + "/bus";
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);

  using namespace std::chrono_literals;
  if (!g->Spawn(g->bus_, "dbus", {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus}) ||
      !WaitUntil([&] { return NamesOwned({}); }, 5s, {}, 20ms)) {
    whyNot = "the session bus did not start: " + g->LogTail();
    return nullptr;
  }
  if (!g->Spawn(g->pipewire_, "pipewire", {"pipewire"}) ||
      !WaitUntil([&] { return access((runtime + "/pipewire-0").c_str(), F_OK) == 0; }, 10s, {}, 20ms)) {
    whyNot = "PipeWire did not start: " + g->LogTail();
    return nullptr;
  }
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  if (!g->Spawn(g->wireplumber_, "wireplumber", {"wireplumber"}) ||
      !g->Spawn(g->mutter_, "mutter",
                {"mutter", "--headless", "--virtual-monitor", size, "--wayland", "--no-x11", "--wayland-display",
                 g->wayland_}) ||
      !WaitUntil(
          [&] {
            return access((runtime + "/" + g->wayland_).c_str(), F_OK) == 0 &&
                   NamesOwned({"org.gnome.Mutter.ScreenCast", "org.gnome.Mutter.RemoteDesktop"});
          },
          20s, [&] {}, 50ms)) {
    whyNot = "mutter did not come up: " + g->LogTail();
    return nullptr;
  }
  if (!g->mutter_.Running()) {
    whyNot = "mutter exited: " + g->LogTail();
    return nullptr;
  }
  setenv("WAYLAND_DISPLAY", g->wayland_.c_str(), 1);
  return g;
}

HeadlessGnome::~HeadlessGnome() {
  using namespace std::chrono_literals;
  mutter_.Terminate(5s);
  wireplumber_.Terminate(5s);
  pipewire_.Terminate(5s);
  bus_.Terminate(5s);
  for (const char* v : {"WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) unsetenv(v);
}

std::string HeadlessGnome::LogTail() const {
  std::string out;
  for (const char* name : {"dbus", "pipewire", "wireplumber", "mutter"}) {
    std::ifstream in(dir_.File(std::string(name) + ".log"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.size() > 600) text = text.substr(text.size() - 600);
    if (!text.empty()) out += std::string("\n[") + name + "] " + text;
  }
  return out;
}

#pragma once
// A headless GNOME compositor for one test binary: its own session bus,
// PipeWire and WirePlumber, and mutter with one virtual monitor, all inside
// a temporary folder that is also the session's XDG_RUNTIME_DIR and home.
// While it lives, this process's environment points at that session
// (DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR, WAYLAND_DISPLAY).
#include <memory>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

class HeadlessGnome {
 public:
  // Null, with the reason in `whyNot`, when a piece is missing or does not
  // come up within a bounded time.
  static std::unique_ptr<HeadlessGnome> Start(int width, int height, std::string& whyNot);
  ~HeadlessGnome();
  HeadlessGnome(const HeadlessGnome&) = delete;
  HeadlessGnome& operator=(const HeadlessGnome&) = delete;

  const std::string& WaylandDisplay() const { return wayland_; }
  // The compositor's and its helpers' output, for a failing test to show.
  std::string LogTail() const;

 private:
  HeadlessGnome() = default;
  bool Spawn(BackgroundProcess& p, const std::string& name, const std::vector<std::string>& argv);

  TempDir dir_;
  std::string wayland_ = "wayland-ravo";
  BackgroundProcess bus_, pipewire_, wireplumber_, mutter_;
};

#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/window_level.h"
#include "platform/x11_input.h"

// Forwards to a real desktop and writes down the input it is asked to send,
// so that tests can tell "nothing was sent" without racing the X server.
class DesktopSpy final : public DesktopInput {
 public:
  explicit DesktopSpy(std::unique_ptr<DesktopInput> real) : real_(std::move(real)) {}
  std::vector<std::string> calls;

  MonitorRect ScreenRect() override { return real_->ScreenRect(); }
  void MovePointer(int32_t x, int32_t y) override {
    calls.push_back("move " + std::to_string(x) + "," + std::to_string(y));
    real_->MovePointer(x, y);
  }
  void Button(int button, bool down) override {
    calls.push_back("button " + std::to_string(button) + (down ? " down" : " up"));
    real_->Button(button, down);
  }
  void Key(uint8_t code, bool down) override {
    calls.push_back("key " + std::to_string(code) + (down ? " down" : " up"));
    real_->Key(code, down);
  }
  void Flush() override { real_->Flush(); }
  void RestoreKeyboard() override { real_->RestoreKeyboard(); }
  std::optional<ScreenPoint> PointerPosition() override { return real_->PointerPosition(); }
  WindowId ForegroundWindow() override { return real_->ForegroundWindow(); }
  WindowId WindowAt(ScreenPoint p) override { return real_->WindowAt(p); }
  WindowId TopLevel(WindowId w) override { return real_->TopLevel(w); }
  // Tests of the injector's rules let windows claim owners through
  // `owners`; the real answer otherwise.
  std::optional<int> WindowOwner(WindowId w) override { return owners ? owners(w) : real_->WindowOwner(w); }
  std::function<std::optional<int>(WindowId)> owners;
  WindowId DesktopWindow() override { return real_->DesktopWindow(); }
  bool Activate(WindowId w, bool force) override { return real_->Activate(w, force); }

 private:
  std::unique_ptr<DesktopInput> real_;
};

// Processes by pid with their effective uid and program name; a pid that is
// not listed cannot be read.
class FakeProcessTable final : public ProcessTable {
 public:
  struct Entry {
    uint32_t euid;
    std::string name;
  };
  FakeProcessTable(int ownPid, uint32_t ownEuid, std::map<int, Entry> entries)
      : ownPid_(ownPid), ownEuid_(ownEuid), entries_(std::move(entries)) {}
  int OwnPid() const override { return ownPid_; }
  uint32_t OwnEffectiveUid() const override { return ownEuid_; }
  std::optional<uint32_t> EffectiveUid(int pid) const override {
    auto it = entries_.find(pid);
    if (it == entries_.end()) return std::nullopt;
    return it->second.euid;
  }
  std::string ImageName(int pid) const override {
    auto it = entries_.find(pid);
    return it == entries_.end() ? std::string() : it->second.name;
  }

 private:
  int ownPid_;
  uint32_t ownEuid_;
  std::map<int, Entry> entries_;
};

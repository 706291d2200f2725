#pragma once
// xclip as the other program on the clipboard. The copier runs in the
// foreground and serves its text until another program takes the selection
// or Stop ends it; pasting pumps the Qt event loop so that a selection this
// process owns is served meanwhile.
#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>

#include <X11/Xlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/display.h"
#include "support/wait.h"

// Empty when xclip can run against the display; otherwise why not.
inline std::string XclipMissingReason() {
  static const std::string why = [] {
    std::string reason = MissingDisplayReason();
    if (reason.empty() && QStandardPaths::findExecutable(QStringLiteral("xclip")).isEmpty())
      reason = "xclip is not installed (scripts/setup installs it)";
    return reason;
  }();
  return why;
}

// Keeps one connection to the X server open for the life of the test
// binary: a server left without clients resets, and a connection made while
// it resets (Qt's, right after the display check) is refused.
class DisplayHold {
 public:
  DisplayHold() {
    for (int i = 0; i < 40 && !dpy_; ++i) {
      dpy_ = XOpenDisplay(nullptr);
      if (!dpy_) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~DisplayHold() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  DisplayHold(const DisplayHold&) = delete;
  DisplayHold& operator=(const DisplayHold&) = delete;

 private:
  Display* dpy_ = nullptr;
};

inline void PumpQt() { QCoreApplication::processEvents(QEventLoop::AllEvents, 10); }

// Runs the Qt event loop until `done` holds, at most `ms`.
inline bool PumpQtUntil(const std::function<bool()>& done, int ms = 5000) { return PumpUntil(done, ms, PumpQt); }

class XclipCopier {
 public:
  ~XclipCopier() { Stop(); }

  // Starts a new copier with `text` as `target`; the previous one exits
  // when it loses the selection.
  bool Copy(const std::string& text, const char* target = "UTF8_STRING") {
    const unsigned long before = Owner();
    auto p = std::make_unique<QProcess>();
    p->start(QStringLiteral("xclip"), {QStringLiteral("-quiet"), QStringLiteral("-selection"),
                                       QStringLiteral("clipboard"), QStringLiteral("-t"),
                                       QString::fromLatin1(target), QStringLiteral("-i")});
    if (!p->waitForStarted(5000)) return false;
    p->write(text.data(), static_cast<qint64>(text.size()));
    p->closeWriteChannel();
    // xclip says nothing until it is asked: wait for it to take the selection.
    const bool ok = PumpQtUntil([&] { return Owner() != before && Owner() != 0; });
    processes_.push_back(std::move(p));
    return ok;
  }

  void Stop() {
    for (auto& p : processes_) {
      if (p->state() != QProcess::NotRunning) {
        p->kill();
        p->waitForFinished(2000);
      }
    }
    processes_.clear();
  }

 private:
  static unsigned long Owner() {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return 0;
    const Window owner = XGetSelectionOwner(dpy, XInternAtom(dpy, "CLIPBOARD", False));
    XCloseDisplay(dpy);
    return owner;
  }

  std::vector<std::unique_ptr<QProcess>> processes_;
};

// What another program pastes; "<failed>" when xclip did not finish.
inline std::string XclipPaste() {
  QProcess p;
  p.start(QStringLiteral("xclip"), {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-o")});
  if (!p.waitForStarted(5000)) return "<failed>";
  std::string out;
  PumpQtUntil([&] {
    out += p.readAllStandardOutput().toStdString();
    return p.state() == QProcess::NotRunning;
  });
  out += p.readAllStandardOutput().toStdString();
  if (p.state() != QProcess::NotRunning) {
    p.kill();
    p.waitForFinished(2000);
    return "<failed>";
  }
  return out;
}

#pragma once
// xclip as the other program on the clipboard. The copier runs in the
// foreground and serves its text until another program takes the selection
// or Stop ends it; pasting pumps the Qt event loop so that a selection this
// process owns is served meanwhile.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>

#include <X11/Xlib.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

inline bool XclipUsable() {
  static const bool usable = [] {
    if (!std::getenv("DISPLAY")) return false;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    XCloseDisplay(dpy);
    return !QStandardPaths::findExecutable(QStringLiteral("xclip")).isEmpty();
  }();
  return usable;
}

template <class Pred>
bool PumpUntil(Pred done, int ms = 5000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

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
    const bool ok = PumpUntil([&] { return Owner() != before && Owner() != 0; }, 5000);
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
  PumpUntil(
      [&] {
        out += p.readAllStandardOutput().toStdString();
        return p.state() == QProcess::NotRunning;
      },
      5000);
  out += p.readAllStandardOutput().toStdString();
  if (p.state() != QProcess::NotRunning) {
    p.kill();
    p.waitForFinished(2000);
    return "<failed>";
  }
  return out;
}

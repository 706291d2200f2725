#pragma once
// The platform layer's X connections: who opens and closes them, and the
// one error handler for all of them. Xlib's default handler ends the
// process on any error, and windows of other clients may vanish between two
// of our requests, so errors on our connections are swallowed, or recorded
// while an XErrorTrap is active on the calling thread. Connections that are
// not ours (a toolkit's) keep the handler that was there before.
#include <X11/Xlib.h>

#include <memory>

class XConnection {
 public:
  // nullptr: $DISPLAY. Null when the display cannot be opened.
  static std::unique_ptr<XConnection> Open(const char* displayName = nullptr);
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  Display* get() const { return display_; }

 private:
  explicit XConnection(Display* display) : display_(display) {}
  Display* display_;
};

// Records the first error of the requests sent on one display between its
// start and Finish, for the calling thread. Nestable only on different
// threads. Starting sends nothing; Finish waits for the server only when
// the last request sent has not been answered yet, so a trap around a
// request with a reply costs no round trip of its own.
class XErrorTrap {
 public:
  explicit XErrorTrap(Display* display);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  // True when none of the trap's requests failed; waits for the server
  // when the last request has no answer yet.
  bool Finish();
  // The first error code seen so far (0: none); does not wait.
  int error() const { return error_; }

 private:
  friend int XConnectionErrorHandler(Display*, XErrorEvent*);
  Display* display_;
  XErrorTrap* outer_;
  unsigned long first_;  // serial of the trap's first request
  int error_ = 0;
  bool active_ = true;
};

// Adopts a display opened elsewhere into the error policy above (for code
// that must call XOpenDisplay itself); Forget before closing it.
void AdoptDisplay(Display* display);
void ForgetDisplay(Display* display);

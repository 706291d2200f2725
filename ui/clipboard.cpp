#include "ui/clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QTimer>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>

namespace {

constexpr int kTries = 10;
constexpr int kTryMs = 15;

bool OnX11() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

std::string ValidUtf8(const QByteArray& bytes) { return QString::fromUtf8(bytes).toStdString(); }

}  // namespace

// Reads the selection of another program on a connection of its own, so the
// wait for an owner that does not answer is ours to bound (Qt's own read
// waits seconds on the UI thread).
struct Clipboard::X11Reader {
  Display* dpy = nullptr;
  Window window = 0;
  Atom clipboard = 0, utf8 = 0, incr = 0, property = 0;

  X11Reader() {
    dpy = XOpenDisplay(nullptr);
    if (!dpy) return;
    window = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(dpy, window, PropertyChangeMask);
    clipboard = XInternAtom(dpy, "CLIPBOARD", False);
    utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    incr = XInternAtom(dpy, "INCR", False);
    property = XInternAtom(dpy, "RAVO_CLIPBOARD", False);
  }
  ~X11Reader() {
    if (!dpy) return;
    XDestroyWindow(dpy, window);
    XCloseDisplay(dpy);
  }

  // Waits for an event of `type` on our window until `deadline`, in steps
  // of at most kTryMs.
  bool WaitFor(int type, std::chrono::steady_clock::time_point deadline, XEvent& event) {
    for (;;) {
      while (XPending(dpy) > 0) {
        XNextEvent(dpy, &event);
        if (event.type == type && event.xany.window == window) {
          if (type != PropertyNotify ||
              (event.xproperty.atom == property && event.xproperty.state == PropertyNewValue))
            return true;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(std::min<long>(left.count(), kTryMs)));
    }
  }

  // The property's bytes, deleted afterwards; nothing when its type is not
  // `type` or it holds more than `room` bytes.
  std::optional<QByteArray> TakeProperty(Atom type, size_t room, Atom* actualType = nullptr) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const long words = static_cast<long>(room / 4 + 1);
    if (XGetWindowProperty(dpy, window, property, 0, words, True, AnyPropertyType, &actual, &format, &count, &after,
                           &data) != Success)
      return std::nullopt;
    std::optional<QByteArray> out;
    if (actualType) *actualType = actual;
    const size_t bytes = static_cast<size_t>(count) * static_cast<size_t>(format / 8);
    if ((actual == type || type == AnyPropertyType) && format == 8 && after == 0 && bytes <= room)
      out = QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(bytes));
    if (data) XFree(data);
    if (after > 0) XDeleteProperty(dpy, window, property);
    return out;
  }

  std::optional<std::string> Read(size_t maxBytes) {
    if (!dpy) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTries * kTryMs);
    // Replies to an earlier request that timed out are stale now.
    XSync(dpy, True);
    XDeleteProperty(dpy, window, property);
    if (XGetSelectionOwner(dpy, clipboard) == None) return std::nullopt;
    XConvertSelection(dpy, clipboard, utf8, property, window, CurrentTime);
    XFlush(dpy);
    XEvent event;
    if (!WaitFor(SelectionNotify, deadline, event) || event.xselection.property == None) return std::nullopt;

    Atom type = None;
    auto first = TakeProperty(AnyPropertyType, maxBytes, &type);
    if (type != incr) {
      if (!first || type != utf8) return std::nullopt;
      return ValidUtf8(*first);
    }
    // INCR: the owner writes the text in pieces, each after we deleted the
    // previous one, and ends with an empty piece.
    QByteArray text;
    XFlush(dpy);
    for (;;) {
      if (!WaitFor(PropertyNotify, deadline, event)) return std::nullopt;
      auto piece = TakeProperty(utf8, maxBytes - static_cast<size_t>(text.size()));
      XFlush(dpy);
      if (!piece) return std::nullopt;
      if (piece->isEmpty()) return ValidUtf8(text);
      text += *piece;
    }
  }
};

Clipboard::Clipboard(std::function<void()> onChange) : onChange_(std::move(onChange)) {
  if (OnX11()) x11_ = std::make_unique<X11Reader>();
  if (QClipboard* board = QGuiApplication::clipboard())
    QObject::connect(board, &QClipboard::changed, this, [this](QClipboard::Mode mode) {
      if (mode == QClipboard::Clipboard) OnChanged();
    });
}

Clipboard::~Clipboard() = default;

void Clipboard::OnChanged() {
  // Counted at once, announced once the code that changed it has returned:
  // Qt reports the program's own write from inside that write.
  ++sequence_;
  if (announcing_) return;
  announcing_ = true;
  QTimer::singleShot(0, this, [this] {
    announcing_ = false;
    if (onChange_) onChange_();
  });
}

std::optional<std::string> Clipboard::ReadText() {
  QClipboard* board = QGuiApplication::clipboard();
  if (!board) return std::nullopt;
  // What the program wrote itself, or a clipboard Qt keeps in the process.
  if (board->ownsClipboard() || !x11_) {
    const QMimeData* data = board->mimeData(QClipboard::Clipboard);
    if (!data || !data->hasText()) return std::nullopt;
    std::string text = data->text().toStdString();
    if (text.size() > kMaxReadBytes) return std::nullopt;
    return text;
  }
  return x11_->Read(kMaxReadBytes);
}

bool Clipboard::WriteText(const std::string& utf8) {
  QClipboard* board = QGuiApplication::clipboard();
  if (!board) return false;
  board->setText(QString::fromStdString(utf8), QClipboard::Clipboard);
  return !x11_ || board->ownsClipboard();
}

#pragma once
// The desktop's clipboard text (the X11 CLIPBOARD selection, text only).
//
// Changes are announced on the UI thread after the call that caused them has
// returned, and each advances Sequence(); the application reads Sequence()
// right after its own WriteText to recognise that write's announcement.
// After WriteText the program owns the selection and serves the text to
// other programs until one of them takes the selection over.
//
// Reading never blocks the UI thread for long: another program that holds
// the selection and does not answer costs at most ten waits of 15 ms, and
// the text is then reported as unreadable. UI thread only.
#include <QObject>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class Clipboard : public QObject {
 public:
  // Texts longer than this many UTF-8 bytes are not read.
  static constexpr size_t kMaxReadBytes = 4 * 60000;

  explicit Clipboard(std::function<void()> onChange);
  ~Clipboard() override;

  // The current text as valid UTF-8, or nothing when the clipboard holds no
  // text, more than kMaxReadBytes, or its owner did not answer in time.
  std::optional<std::string> ReadText();
  // Replaces the clipboard with `utf8`; false when the selection could not
  // be taken.
  bool WriteText(const std::string& utf8);
  // Advanced by every change of the clipboard, the program's own included.
  uint32_t Sequence() const { return sequence_; }

 private:
  void OnChanged();

  std::function<void()> onChange_;
  uint32_t sequence_ = 0;
  bool announcing_ = false;
  struct X11Reader;
  std::unique_ptr<X11Reader> x11_;
};

#include "app/ctrl_mailbox.h"

size_t Utf16Length(std::string_view utf8) {
  size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

void CtrlMailbox::Wake(std::unique_lock<std::mutex>& lock) {
  if (queued) return;
  queued = true;
  lock.unlock();
  if (wake) wake();
}

void CtrlMailbox::NoteInputHeldBack() {
  std::unique_lock lock(mutex);
  pending.inputHeldBack = true;
  Wake(lock);
}

void CtrlMailbox::PutClip(std::string text) {
  if (Utf16Length(text) > kMaxClipUnits) return;
  std::unique_lock lock(mutex);
  pending.clip = std::move(text);
  Wake(lock);
}

CtrlMailbox::Batch CtrlMailbox::Take() {
  std::lock_guard lock(mutex);
  queued = false;
  Batch out = std::move(pending);
  pending = {};
  return out;
}

#include "app/peer_mailbox.h"

#include "common/utf8.h"

void PeerMailbox::Wake(std::unique_lock<std::mutex>& lock) {
  if (queued) return;
  queued = true;
  lock.unlock();
  if (wake) wake();
}

void PeerMailbox::NoteInputHeldBack() {
  std::unique_lock lock(mutex);
  pending.inputHeldBack = true;
  Wake(lock);
}

void PeerMailbox::PutClip(std::string text) {
  if (Utf16Length(text) > kMaxClipUnits) return;
  std::unique_lock lock(mutex);
  pending.clip = std::move(text);
  Wake(lock);
}

void PeerMailbox::PutStatus(std::string text, bool warning, const std::string& revealPath) {
  std::unique_lock lock(mutex);
  pending.status = Status{std::move(text), warning};
  if (pending.revealPath.empty()) pending.revealPath = revealPath;
  Wake(lock);
}

PeerMailbox::Batch PeerMailbox::Take() {
  std::lock_guard lock(mutex);
  queued = false;
  Batch out = std::move(pending);
  pending = {};
  return out;
}

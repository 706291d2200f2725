/*
 * Passes input events on to the next stage while noting which keys and buttons have gone down and
 * not yet up. Inject keeps that record from the events themselves, whatever the next stage
 * returns. The two release methods use it to send the missing ups and then empty it, so a second
 * call sends nothing.
 */
#include "input/held_input_tracker.h"

#include <algorithm>

using Kind = InputEvent::Kind;

bool HeldInputTracker::Inject(const InputEvent& e) {
  const bool blocked = next_.Inject(e);
  switch (e.kind) {
    case Kind::ButtonDown:
      buttons_.insert(e.button);
      break;
    case Kind::ButtonUp:
      buttons_.erase(e.button);
      break;
    case Kind::KeyDown:
      if (e.xKey != 0) {
        auto& codes = keys_[e.key.virtualKey];
        if (std::find(codes.begin(), codes.end(), e.xKey) == codes.end()) codes.push_back(e.xKey);
      }
      break;
    case Kind::KeyUp:
      if (auto it = keys_.find(e.key.virtualKey); e.xKey != 0 && it != keys_.end()) {
        std::erase(it->second, e.xKey);
        // The same virtual key may still be down through its other key.
        if (it->second.empty()) keys_.erase(it);
      }
      break;
    case Kind::Move:
    case Kind::Wheel:
      break;
  }
  return blocked;
}

void HeldInputTracker::ReleaseKeys() {
  for (const auto& [vk, codes] : keys_) {
    for (uint8_t code : codes) {
      InputEvent up;
      up.kind = Kind::KeyUp;
      up.key.virtualKey = vk;
      up.xKey = code;
      // Goes to next_ and not through this class's own Inject, which would erase from keys_ while
      // the loop is still walking it.
      next_.Inject(up);
    }
  }
  keys_.clear();
}

void HeldInputTracker::ReleaseButtons() {
  for (int button : buttons_) {
    InputEvent up;
    up.kind = Kind::ButtonUp;
    up.button = button;
    next_.Inject(up);
  }
  buttons_.clear();
}

std::vector<uint16_t> HeldInputTracker::HeldKeys() const {
  std::vector<uint16_t> out;
  for (const auto& [vk, codes] : keys_) out.push_back(vk);
  return out;
}

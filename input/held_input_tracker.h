#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "input/input_filter.h"

// Remembers the keys and buttons the technician holds down, so that a
// session's end or a withdrawn permission lets go of them.
class HeldInputTracker final : public InputFilter {
 public:
  using InputFilter::InputFilter;
  bool Inject(const InputEvent& event) override;
  // Key-ups for every held key in ascending order of virtual key.
  void ReleaseKeys();
  // Ups for every held button, without moving the pointer.
  void ReleaseButtons();
  std::vector<uint16_t> HeldKeys() const;
  std::vector<int> HeldButtons() const { return {buttons_.begin(), buttons_.end()}; }

 private:
  // By virtual key, each with the X key codes pressed for it (Enter and
  // NumpadEnter share a virtual key but not a key code).
  std::map<uint16_t, std::vector<uint8_t>> keys_;
  std::set<int> buttons_;
};

/*
 * Drops events whose device is not allowed by returning false, and hands the rest to next_
 * unchanged. Both permissions start false, so no event gets through until Set grants one; Set
 * replaces both.
 */
#pragma once
#include "input/input_filter.h"

// The user's permissions: mouse kinds need the mouse, key kinds the keyboard.
class PermissionFilter final : public InputFilter {
 public:
  using InputFilter::InputFilter;
  void Set(bool mouseAllowed, bool keyboardAllowed) {
    mouseAllowed_ = mouseAllowed;
    keyboardAllowed_ = keyboardAllowed;
  }
  bool MouseAllowed() const { return mouseAllowed_; }
  bool KeyboardAllowed() const { return keyboardAllowed_; }
  bool Inject(const InputEvent& event) override {
    if (event.IsMouse() ? !mouseAllowed_ : !keyboardAllowed_) return false;
    return next_.Inject(event);
  }

 private:
  bool mouseAllowed_ = false;
  bool keyboardAllowed_ = false;
};

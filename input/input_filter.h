#pragma once
#include "input/input_event.h"

// A stage of the input chain. The injector runs the whole chain under its
// one lock, so stages need no locks of their own.
class InputStub {
 public:
  virtual ~InputStub() = default;
  // True when the input was aimed at a window that blocks it; the caller
  // then tells the technician.
  virtual bool Inject(const InputEvent& event) = 0;
};

// A stage that passes what it lets through to the next one.
class InputFilter : public InputStub {
 public:
  explicit InputFilter(InputStub& next) : next_(next) {}

 protected:
  InputStub& next_;
};

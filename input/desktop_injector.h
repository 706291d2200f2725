#pragma once
#include "input/input_filter.h"
#include "platform/x11_input.h"

// The end of the chain: performs each event on the desktop and flushes.
class DesktopInjector final : public InputStub {
 public:
  explicit DesktopInjector(DesktopInput& desktop) : desktop_(desktop) {}
  bool Inject(const InputEvent& event) override;

 private:
  DesktopInput& desktop_;
};

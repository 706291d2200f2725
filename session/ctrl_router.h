#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// Incoming messages of the control channel. Input messages are recognised
// by their exact compact "t" member so they can go to the injector on the
// delivering thread without parsing; everything else is parsed on the UI
// thread by ParseCtrlCommand.

// True for mouse and key messages ("mm", "md", "mu", "wh", "kd", "ku").
bool IsInputMessage(std::string_view text);

struct CtrlCommand {
  enum class Kind {
    None,     // nothing matched: ignore
    Dropped,  // recognised, but its value is out of range or mistyped
    Ack,
    Monitor,
    Quality,
    Clip,
  };
  Kind kind = Kind::None;
  uint32_t ackId = 0;
  int32_t monitor = 0;  // -1..15
  int32_t quality = 0;  // 0..2
  std::string clipText;
};

// The UI-thread dispatch order: "ack", "monitor", "quality", "clip". A test
// whose marker is present but whose "t" or field type does not fit falls
// through to the next one.
CtrlCommand ParseCtrlCommand(std::string_view text);

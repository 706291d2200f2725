#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Incoming messages of the control channel. Input messages are recognised
// by their exact compact "t" member so they reach the injector on the
// delivering thread without parsing; every other message is parsed once,
// also on the delivering thread, and handed on as a typed value.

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

// The tests in order: "ack", "monitor", "quality", "clip". A test whose
// marker is present but whose "t" or field type does not fit falls through
// to the next one. The text is parsed at most once.
CtrlCommand ParseCtrlCommand(std::string_view text);

// Where routed messages go. Every member may be empty; all run on the
// thread that called Route, synchronously.
struct CtrlConsumers {
  // Mouse and key messages, raw. True when the input was held back because a
  // more privileged window has the focus.
  std::function<bool(std::string_view text)> input;
  std::function<void()> inputHeldBack;
  std::function<void(uint32_t frameId)> ack;
  std::function<void(int32_t index)> monitor;  // -1..15
  std::function<void(int32_t level)> quality;  // 0..2
  std::function<void(std::string text)> clip;
};

// The router of one session's control channel. Keeps no state besides its
// consumers; safe to call from several threads if the consumers are.
class CtrlRouter {
 public:
  explicit CtrlRouter(CtrlConsumers consumers) : to(std::move(consumers)) {}
  void Route(std::string_view text) const;

 private:
  const CtrlConsumers to;
};

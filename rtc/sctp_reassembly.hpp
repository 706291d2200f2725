#pragma once
// Assembly of received SCTP messages from the pieces usrsctp hands over.
// Pieces of one message share its first TSN; usrsctp may start handing out
// the next message of a stream before the last piece of the one in
// progress, so messages are completed separately and released in the order
// their first pieces came.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>

namespace rtc::impl {

class SctpReassembly {
 public:
  struct Message {
    uint16_t stream;
    uint32_t ppid;
    std::vector<std::byte> data;
  };
  using Sink = std::function<void(Message)>;

  explicit SctpReassembly(size_t maxMessageSize) : maxMessageSize_(maxMessageSize) {}

  // One piece; `last` marks the end of its message. Complete messages at
  // the head of the stream go to `sink`; larger than the limit are dropped.
  void AddPiece(uint16_t stream, uint32_t tsn, uint32_t ppid, const std::byte* data, size_t size, bool last,
                const Sink& sink);
  // The peer abandoned the message being delivered on `stream` (partial
  // delivery aborted): it is dropped and what waited behind it released.
  void AbortPartial(uint16_t stream, const Sink& sink);
  // The stream was reset: incomplete messages on it never finish.
  void ResetStream(uint16_t stream, const Sink& sink);

  size_t PendingMessages() const;

 private:
  struct Partial {
    uint32_t tsn;
    uint32_t ppid;
    std::vector<std::byte> data;
    bool complete;
    bool oversized;
  };
  void Release(uint16_t stream, const Sink& sink);

  const size_t maxMessageSize_;
  std::map<uint16_t, std::deque<Partial>> streams_;
};

}  // namespace rtc::impl

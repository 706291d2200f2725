/*
 * Joins the pieces of received SCTP messages into whole ones, with one queue per stream ordered by
 * first piece. A new piece, an abort or a reset changes the queue and then calls Release, which
 * hands finished messages at its head to the sink. Nothing here locks, so the caller must
 * serialise the calls.
 */
#include "rtc/sctp_reassembly.hpp"

#include <algorithm>

#include "rtc/log.hpp"

namespace rtc::impl {

void SctpReassembly::AddPiece(uint16_t stream, uint32_t tsn, uint32_t ppid, const std::byte* data, size_t size,
                              bool last, const Sink& sink) {
  auto& partials = streams_[stream];
  auto it = std::find_if(partials.begin(), partials.end(), [&](const Partial& m) { return m.tsn == tsn; });
  if (it == partials.end()) {
    partials.push_back({tsn, ppid, {}, false, false});
    it = std::prev(partials.end());
  }
  // With a limit of 10, pieces of 6 and 4 bytes pass, but 6 and 5 make 11 and mark the message
  // oversized. Its entry stays queued so that later pieces still match it.
  if (!it->oversized && it->data.size() + size > maxMessageSize_) {
    it->oversized = true;  // larger than we announced: dropped whole
    it->data = {};
  }
  if (!it->oversized) it->data.insert(it->data.end(), data, data + size);
  if (last) it->complete = true;
  Release(stream, sink);
}

void SctpReassembly::AbortPartial(uint16_t stream, const Sink& sink) {
  auto found = streams_.find(stream);
  if (found == streams_.end()) return;
  auto& partials = found->second;
  auto it = std::find_if(partials.begin(), partials.end(), [](const Partial& m) { return !m.complete; });
  if (it != partials.end()) partials.erase(it);
  Release(stream, sink);
}

void SctpReassembly::ResetStream(uint16_t stream, const Sink& sink) {
  auto found = streams_.find(stream);
  if (found == streams_.end()) return;
  auto& partials = found->second;
  partials.erase(std::remove_if(partials.begin(), partials.end(), [](const Partial& m) { return !m.complete; }),
                 partials.end());
  Release(stream, sink);
}

// Stops at the first incomplete message, so finished ones behind it wait. An emptied stream leaves
// the map.
void SctpReassembly::Release(uint16_t stream, const Sink& sink) {
  auto found = streams_.find(stream);
  if (found == streams_.end()) return;
  auto& partials = found->second;
  while (!partials.empty() && partials.front().complete) {
    Partial done = std::move(partials.front());
    partials.pop_front();
    if (done.oversized) RTC_LOG(Warning, "dropping a message larger than the announced maximum");
    else sink({stream, done.ppid, std::move(done.data)});
  }
  if (partials.empty()) streams_.erase(found);
}

size_t SctpReassembly::PendingMessages() const {
  size_t n = 0;
  for (const auto& [stream, partials] : streams_) n += partials.size();
  return n;
}

}  // namespace rtc::impl

#pragma once
// One data channel behind rtc::DataChannel: its state, its callbacks and
// the messages that wait for a reader. The connection side is reached
// through DataChannelImpl::Owner.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/callback.hpp"
#include "rtc/datachannel.hpp"
#include "rtc/sctp_transport.hpp"

namespace rtc::impl {

class DataChannelImpl : public std::enable_shared_from_this<DataChannelImpl> {
 public:
  enum class State { Connecting, Open, Closing, Closed };

  // What a channel needs of its connection (PeerConnectionImpl).
  class Owner {
   public:
    virtual ~Owner() = default;
    // Throws std::runtime_error when the message cannot be taken.
    virtual bool SendChannelMessage(const std::shared_ptr<DataChannelImpl>& channel, uint32_t ppid,
                                    std::vector<std::byte> data) = 0;
    virtual void CloseChannel(std::shared_ptr<DataChannelImpl> channel) = 0;
    virtual size_t RemoteMaxMessageSize() const = 0;
    virtual void PostToLoop(std::function<void()> task) = 0;
    // Unread messages of all channels share one budget per connection.
    virtual bool ReserveHeld(size_t bytes) = 0;
    virtual void ReleaseHeld(size_t bytes) = 0;
  };

  DataChannelImpl(std::weak_ptr<Owner> owner, std::string label, std::string protocol, Reliability reliability,
                  bool negotiated, bool fromPeer = false);

  const std::string& Label() const { return label_; }
  const std::string& Protocol() const { return protocol_; }
  bool Negotiated() const { return negotiated_; }
  bool FromPeer() const { return fromPeer_; }
  const std::shared_ptr<OutboundStream>& Outbound() const { return out_; }
  int Stream() const { return stream_.load(); }
  void SetStream(int stream) { stream_ = stream; }
  State GetState() const { return state_.load(); }
  void SetState(State state) { state_ = state; }
  // Our outgoing stream was reset (or is being); returns the previous value.
  bool MarkOutgoingReset() { return outgoingReset_.exchange(true); }
  bool OutgoingReset() const { return outgoingReset_.load(); }

  // Application side, any thread.
  bool Send(message_variant data);
  void Close();
  size_t MaxMessageSize() const;
  void SetOnOpen(std::function<void()> cb) { gate_.Set(onOpen_, std::move(cb)); }
  void SetOnClosed(std::function<void()> cb) { gate_.Set(onClosed_, std::move(cb)); }
  void SetOnError(std::function<void(std::string)> cb) { gate_.Set(onError_, std::move(cb)); }
  void SetOnMessage(std::function<void(message_variant)> cb);
  void SetOnBufferedLow(std::function<void()> cb) { gate_.Set(onBufferedLow_, std::move(cb)); }
  void ResetCallbacks();

  // Connection side, on the loop thread.
  void TriggerOpen() { gate_.Call(onOpen_); }
  void TriggerClosed();  // once
  void TriggerMessage(message_variant data);
  void TriggerBufferedLow() { gate_.Call(onBufferedLow_); }
  void TriggerError(std::string error) { gate_.Call(onError_, std::move(error)); }

  // Messages that arrive before an onMessage callback exists wait here, up
  // to this much per channel (and the connection's budget).
  static constexpr size_t kMaxHeldBytes = 16 * 1024 * 1024;

 private:
  void DeliverHeld();
  void DropHeld();

  const std::weak_ptr<Owner> owner_;
  const std::string label_;
  const std::string protocol_;
  const bool negotiated_;
  const bool fromPeer_;
  const std::shared_ptr<OutboundStream> out_;
  std::atomic<int> stream_{-1};
  std::atomic<State> state_{State::Connecting};
  std::atomic<bool> outgoingReset_{false};
  std::atomic<bool> closedReported_{false};

  CallbackGate gate_;
  CallbackSlot<void()> onOpen_, onClosed_, onBufferedLow_;
  CallbackSlot<void(std::string)> onError_;
  CallbackSlot<void(message_variant)> onMessage_;

  // Lock order: a leaf; never held while a callback runs.
  std::mutex heldMutex_;
  bool reader_ = false;       // an onMessage callback is set
  bool deliverPosted_ = false;
  std::deque<message_variant> held_;
  size_t heldBytes_ = 0;
  bool overflowLogged_ = false;
};

}  // namespace rtc::impl

#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "rtc/common.hpp"

namespace rtc {

struct Reliability {
  bool unordered = false;
  std::optional<unsigned> maxRetransmits;
  std::optional<unsigned> maxPacketLifeTimeMs;
};

struct DataChannelInit {
  Reliability reliability;
  bool negotiated = false;
  std::optional<uint16_t> id;
  std::string protocol;
};

namespace impl {
class DataChannelImpl;
}

// Created by PeerConnection::createDataChannel or handed out by
// PeerConnection::onDataChannel. Callbacks run on library threads; send()
// and the queries are safe from any thread.
class DataChannel {
 public:
  explicit DataChannel(std::shared_ptr<impl::DataChannelImpl> impl);
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  std::string label() const;
  std::string protocol() const;
  std::optional<uint16_t> stream() const;
  bool isOpen() const;
  bool isClosed() const;
  // Largest message the peer accepts (its a=max-message-size).
  size_t maxMessageSize() const;
  // Bytes accepted by send() and not yet handed to the network.
  size_t bufferedAmount() const;

  // True when sent at once, false when queued. Throws std::runtime_error
  // when the channel is closed or the message exceeds maxMessageSize().
  bool send(message_variant data);
  bool send(const std::byte* data, size_t size);

  void close();

  void onOpen(std::function<void()> callback);
  void onClosed(std::function<void()> callback);
  void onError(std::function<void(std::string error)> callback);
  void onMessage(std::function<void(message_variant data)> callback);
  void onBufferedAmountLow(std::function<void()> callback);
  void setBufferedAmountLowThreshold(size_t amount);
  // After it returns no callback of this channel starts any more.
  void resetCallbacks();

 private:
  std::shared_ptr<impl::DataChannelImpl> impl_;
};

}  // namespace rtc

#include "rtc/datachannel.hpp"

#include <stdexcept>

#include "rtc/dcep.hpp"
#include "rtc/impl.hpp"

namespace rtc {
namespace impl {

DataChannelImpl::DataChannelImpl(std::weak_ptr<PeerConnectionImpl> pc, std::string label_, std::string protocol_,
                                 Reliability reliability_, bool negotiated_)
    : label(std::move(label_)),
      protocol(std::move(protocol_)),
      reliability(std::move(reliability_)),
      negotiated(negotiated_),
      pc_(std::move(pc)) {}

size_t DataChannelImpl::MaxMessageSize() const {
  auto pc = pc_.lock();
  return pc ? pc->RemoteMaxMessageSize() : 0;
}

bool DataChannelImpl::Send(message_variant data) {
  if (state.load() != State::Open) throw std::runtime_error("data channel is not open");
  auto pc = pc_.lock();
  if (!pc) throw std::runtime_error("data channel is closed");
  uint32_t ppid;
  std::vector<std::byte> bytes;
  if (auto* text = std::get_if<std::string>(&data)) {
    ppid = text->empty() ? kPpidStringEmpty : kPpidString;
    bytes.assign(reinterpret_cast<const std::byte*>(text->data()),
                 reinterpret_cast<const std::byte*>(text->data()) + text->size());
  } else {
    bytes = std::move(std::get<binary>(data));
    ppid = bytes.empty() ? kPpidBinaryEmpty : kPpidBinary;
  }
  if (bytes.size() > pc->RemoteMaxMessageSize()) throw std::runtime_error("message size exceeds the peer's limit");
  int id = stream.load();
  if (id < 0) throw std::runtime_error("data channel is not open");
  return pc->SendMessage(shared_from_this(), static_cast<uint16_t>(id), ppid, std::move(bytes));
}

void DataChannelImpl::Close() {
  State current = state.load();
  while (current == State::Connecting || current == State::Open) {
    if (state.compare_exchange_weak(current, State::Closing)) {
      if (auto pc = pc_.lock()) {
        pc->CloseChannel(shared_from_this());
      } else {
        state = State::Closed;
      }
      return;
    }
  }
}

void DataChannelImpl::TriggerOpen() { InvokeCallback(callbackMutex_, onOpen_); }

void DataChannelImpl::TriggerClosed() {
  if (closedReported_.exchange(true)) return;
  InvokeCallback(callbackMutex_, onClosed_);
}

void DataChannelImpl::TriggerError(std::string error) { InvokeCallback(callbackMutex_, onError_, std::move(error)); }

void DataChannelImpl::TriggerBufferedLow() { InvokeCallback(callbackMutex_, onBufferedLow_); }

void DataChannelImpl::TriggerMessage(message_variant data) {
  std::lock_guard lock(callbackMutex_);
  if (!onMessage_ || !pending_.empty() || flushing_) {
    // Kept until a callback arrives; bounded so an owner that never reads
    // cannot make us hold an unlimited amount.
    size_t size = std::visit([](const auto& v) { return v.size(); }, data);
    if (pendingBytes_ + size > kMaxPendingBytes) {
      if (!pendingOverflowLogged_) RTC_LOG(Warning, "data channel " + label + ": dropping unread messages");
      pendingOverflowLogged_ = true;
      return;
    }
    pendingBytes_ += size;
    pending_.push_back(std::move(data));
    return;
  }
  InvokeCallback(callbackMutex_, onMessage_, std::move(data));
}

void DataChannelImpl::FlushPending() {
  std::lock_guard lock(callbackMutex_);
  if (flushing_) return;
  flushing_ = true;
  while (onMessage_ && !pending_.empty()) {
    message_variant data = std::move(pending_.front());
    pending_.pop_front();
    pendingBytes_ -= std::visit([](const auto& v) { return v.size(); }, data);
    InvokeCallback(callbackMutex_, onMessage_, std::move(data));
  }
  flushing_ = false;
}

void DataChannelImpl::SetOnOpen(std::function<void()> cb) {
  std::lock_guard lock(callbackMutex_);
  onOpen_ = std::move(cb);
}
void DataChannelImpl::SetOnClosed(std::function<void()> cb) {
  std::lock_guard lock(callbackMutex_);
  onClosed_ = std::move(cb);
}
void DataChannelImpl::SetOnError(std::function<void(std::string)> cb) {
  std::lock_guard lock(callbackMutex_);
  onError_ = std::move(cb);
}
void DataChannelImpl::SetOnMessage(std::function<void(message_variant)> cb) {
  bool deliver = false;
  {
    std::lock_guard lock(callbackMutex_);
    onMessage_ = std::move(cb);
    deliver = onMessage_ && !pending_.empty();
  }
  if (deliver) FlushPending();
}
void DataChannelImpl::SetOnBufferedLow(std::function<void()> cb) {
  std::lock_guard lock(callbackMutex_);
  onBufferedLow_ = std::move(cb);
}

void DataChannelImpl::ResetCallbacks() {
  std::lock_guard lock(callbackMutex_);
  onOpen_ = nullptr;
  onClosed_ = nullptr;
  onError_ = nullptr;
  onMessage_ = nullptr;
  onBufferedLow_ = nullptr;
}

}  // namespace impl

DataChannel::DataChannel(std::shared_ptr<impl::DataChannelImpl> impl) : impl_(std::move(impl)) {}

DataChannel::~DataChannel() {
  // A channel nobody holds any more is closed, and calls nobody back.
  impl_->ResetCallbacks();
  impl_->Close();
}

std::string DataChannel::label() const { return impl_->label; }
std::string DataChannel::protocol() const { return impl_->protocol; }
std::optional<uint16_t> DataChannel::stream() const {
  int id = impl_->stream.load();
  return id < 0 ? std::nullopt : std::optional<uint16_t>(static_cast<uint16_t>(id));
}
bool DataChannel::isOpen() const { return impl_->state.load() == impl::DataChannelImpl::State::Open; }
bool DataChannel::isClosed() const { return impl_->state.load() == impl::DataChannelImpl::State::Closed; }
size_t DataChannel::maxMessageSize() const { return impl_->MaxMessageSize(); }
size_t DataChannel::bufferedAmount() const { return impl_->buffered.load(); }

bool DataChannel::send(message_variant data) { return impl_->Send(std::move(data)); }
bool DataChannel::send(const std::byte* data, size_t size) { return impl_->Send(binary(data, data + size)); }

void DataChannel::close() { impl_->Close(); }

void DataChannel::onOpen(std::function<void()> callback) { impl_->SetOnOpen(std::move(callback)); }
void DataChannel::onClosed(std::function<void()> callback) { impl_->SetOnClosed(std::move(callback)); }
void DataChannel::onError(std::function<void(std::string)> callback) { impl_->SetOnError(std::move(callback)); }
void DataChannel::onMessage(std::function<void(message_variant)> callback) {
  impl_->SetOnMessage(std::move(callback));
}
void DataChannel::onBufferedAmountLow(std::function<void()> callback) {
  impl_->SetOnBufferedLow(std::move(callback));
}
void DataChannel::setBufferedAmountLowThreshold(size_t amount) { impl_->lowThreshold = amount; }
void DataChannel::resetCallbacks() { impl_->ResetCallbacks(); }

}  // namespace rtc

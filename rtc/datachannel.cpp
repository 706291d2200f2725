#include "rtc/datachannel.hpp"

#include <stdexcept>

#include "rtc/datachannel_impl.hpp"
#include "rtc/dcep.hpp"
#include "rtc/log.hpp"

namespace rtc {
namespace impl {

DataChannelImpl::DataChannelImpl(std::weak_ptr<Owner> owner, std::string label, std::string protocol,
                                 Reliability reliability, bool negotiated, bool fromPeer)
    : owner_(std::move(owner)),
      label_(std::move(label)),
      protocol_(std::move(protocol)),
      negotiated_(negotiated),
      fromPeer_(fromPeer),
      out_(std::make_shared<OutboundStream>(std::move(reliability))) {}

size_t DataChannelImpl::MaxMessageSize() const {
  auto owner = owner_.lock();
  return owner ? owner->RemoteMaxMessageSize() : 0;
}

bool DataChannelImpl::Send(message_variant data) {
  if (state_.load() != State::Open) throw std::runtime_error("data channel is not open");
  auto owner = owner_.lock();
  if (!owner) throw std::runtime_error("data channel is closed");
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
  if (bytes.size() > owner->RemoteMaxMessageSize()) throw std::runtime_error("message size exceeds the peer's limit");
  if (stream_.load() < 0) throw std::runtime_error("data channel is not open");
  return owner->SendChannelMessage(shared_from_this(), ppid, std::move(bytes));
}

void DataChannelImpl::Close() {
  DropHeld();  // nobody reads a channel being closed
  State current = state_.load();
  while (current == State::Connecting || current == State::Open) {
    if (state_.compare_exchange_weak(current, State::Closing)) {
      if (auto owner = owner_.lock()) {
        owner->CloseChannel(shared_from_this());
      } else {
        state_ = State::Closed;
      }
      return;
    }
  }
}

void DataChannelImpl::TriggerClosed() {
  DropHeld();
  if (closedReported_.exchange(true)) return;
  gate_.Call(onClosed_);
}

void DataChannelImpl::TriggerMessage(message_variant data) {
  // Data for a channel that is closing (or closed) has no reader: dropped.
  if (state_.load() != State::Open) return;
  {
    std::lock_guard lock(heldMutex_);
    if (!reader_ || !held_.empty()) {
      // Kept until a callback arrives; bounded so an owner that never reads
      // cannot make us hold an unlimited amount.
      size_t size = std::visit([](const auto& v) { return v.size(); }, data);
      auto owner = owner_.lock();
      if (heldBytes_ + size > kMaxHeldBytes || !owner || !owner->ReserveHeld(size)) {
        if (!overflowLogged_) RTC_LOG(Warning, "data channel " + Printable(label_) + ": dropping unread messages");
        overflowLogged_ = true;
        return;
      }
      heldBytes_ += size;
      held_.push_back(std::move(data));
      return;
    }
  }
  gate_.Call(onMessage_, std::move(data));
}

void DataChannelImpl::SetOnMessage(std::function<void(message_variant)> cb) {
  const bool reader = static_cast<bool>(cb);
  gate_.Set(onMessage_, std::move(cb));  // before reader_: a message never meets an empty slot
  bool post = false;
  {
    std::lock_guard lock(heldMutex_);
    reader_ = reader;
    post = reader_ && !held_.empty() && !deliverPosted_;
    if (post) deliverPosted_ = true;
  }
  if (!post) return;
  // Delivered on the loop thread, where later messages arrive, so that the
  // held ones stay in front of them.
  if (auto owner = owner_.lock()) {
    std::weak_ptr<DataChannelImpl> weak = weak_from_this();
    owner->PostToLoop([weak] {
      if (auto self = weak.lock()) self->DeliverHeld();
    });
  }
}

void DataChannelImpl::DeliverHeld() {
  for (;;) {
    message_variant data;
    {
      std::lock_guard lock(heldMutex_);
      if (!reader_ || held_.empty()) {
        deliverPosted_ = false;
        return;
      }
      data = std::move(held_.front());
      held_.pop_front();
      size_t size = std::visit([](const auto& v) { return v.size(); }, data);
      heldBytes_ -= size;
      if (auto owner = owner_.lock()) owner->ReleaseHeld(size);
    }
    gate_.Call(onMessage_, std::move(data));
  }
}

void DataChannelImpl::DropHeld() {
  std::deque<message_variant> dropped;
  size_t bytes = 0;
  {
    std::lock_guard lock(heldMutex_);
    dropped.swap(held_);
    bytes = heldBytes_;
    heldBytes_ = 0;
  }
  if (bytes)
    if (auto owner = owner_.lock()) owner->ReleaseHeld(bytes);
}

void DataChannelImpl::ResetCallbacks() {
  {
    std::lock_guard lock(heldMutex_);
    reader_ = false;
  }
  CallbackSlot<void()> open, closed, low;
  CallbackSlot<void(std::string)> error;
  CallbackSlot<void(message_variant)> message;
  gate_.Reset([&] {
    open.swap(onOpen_);
    closed.swap(onClosed_);
    low.swap(onBufferedLow_);
    error.swap(onError_);
    message.swap(onMessage_);
  });
  // the callbacks' captures are released here, after the lock
}

}  // namespace impl

DataChannel::DataChannel(std::shared_ptr<impl::DataChannelImpl> impl) : impl_(std::move(impl)) {}

DataChannel::~DataChannel() {
  // A channel nobody holds any more is closed, and calls nobody back.
  impl_->ResetCallbacks();
  impl_->Close();
}

std::string DataChannel::label() const { return impl_->Label(); }
std::string DataChannel::protocol() const { return impl_->Protocol(); }
std::optional<uint16_t> DataChannel::stream() const {
  int id = impl_->Stream();
  return id < 0 ? std::nullopt : std::optional<uint16_t>(static_cast<uint16_t>(id));
}
bool DataChannel::isOpen() const { return impl_->GetState() == impl::DataChannelImpl::State::Open; }
bool DataChannel::isClosed() const { return impl_->GetState() == impl::DataChannelImpl::State::Closed; }
size_t DataChannel::maxMessageSize() const { return impl_->MaxMessageSize(); }
size_t DataChannel::bufferedAmount() const { return impl_->Outbound()->buffered.load(); }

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
void DataChannel::setBufferedAmountLowThreshold(size_t amount) { impl_->Outbound()->lowThreshold = amount; }
void DataChannel::resetCallbacks() { impl_->ResetCallbacks(); }

}  // namespace rtc

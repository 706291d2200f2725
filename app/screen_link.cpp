#include "app/screen_link.h"

#include "session/rtc_session.h"

// Placeholder until the streamer is wired in.
struct ScreenLink::Impl {
  std::shared_ptr<RtcSession> session;
  int quality = 1;
};

ScreenLink::ScreenLink(std::shared_ptr<RtcSession> session, int quality) : d(std::make_unique<Impl>()) {
  d->session = std::move(session);
  d->quality = quality;
}

ScreenLink::~ScreenLink() = default;

bool ScreenLink::Start() { return true; }
void ScreenLink::Ack(uint32_t) {}
void ScreenLink::SetMonitor(int32_t) {}
void ScreenLink::SetQuality(int32_t level) { d->quality = level; }

#include "app/screen_link.h"

#include <exception>

#include "platform/log.h"
#include "screen/screen_streamer.h"
#include "session/rtc_session.h"

namespace {

// The session seen as the streamer's output.
class SessionSink : public ScreenSink {
 public:
  explicit SessionSink(std::shared_ptr<RtcSession> s) : session(std::move(s)) {}
  bool SendCtrl(const std::string& text) override { return session->SendCtrl(text); }
  bool SendScreen(const uint8_t* data, size_t size) override {
    return session->SendScreen(reinterpret_cast<const std::byte*>(data), size);
  }
  size_t ScreenBufferedAmount() override { return session->ScreenBufferedAmount(); }

 private:
  std::shared_ptr<RtcSession> session;
};

}  // namespace

struct ScreenLink::Impl {
  // Declared before the streamer, which writes to it until it is joined.
  SessionSink sink;
  ScreenStreamer streamer;
  Impl(std::shared_ptr<RtcSession> session, int quality, RectCallback onRect)
      : sink(std::move(session)), streamer(sink, std::move(onRect), quality) {}
};

ScreenLink::ScreenLink(std::shared_ptr<RtcSession> session, int quality, RectCallback onRect)
    : d(std::make_unique<Impl>(std::move(session), quality, std::move(onRect))) {}

ScreenLink::~ScreenLink() { d->streamer.Stop(); }

bool ScreenLink::Start() {
  try {
    d->streamer.Start();
    return true;
  } catch (const std::exception& e) {
    WriteLog(std::string("screen: ") + e.what());
    return false;
  }
}

void ScreenLink::Ack(uint32_t frameId) { d->streamer.Ack(frameId); }
void ScreenLink::SetMonitor(int32_t index) { d->streamer.SetMonitor(index); }
void ScreenLink::SetQuality(int32_t level) { d->streamer.SetQuality(level); }

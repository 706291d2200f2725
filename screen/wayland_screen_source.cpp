#include "platform/wayland/desktop_backend.h"
#include "platform/wayland/mutter_session.h"
#include "platform/wayland/wayland_capture.h"
#include "screen/screen_source.h"

namespace {

// One monitor: the compositor's primary, as its screen cast shows it.
class WaylandScreenSource final : public ScreenSource {
 public:
  WaylandScreenSource(std::shared_ptr<MutterSession> session, const CaptureOptions& options)
      : capturer_(std::move(session), options) {}
  std::vector<MonitorRect> Monitors() override {
    MonitorRect m = capturer_.Monitor();
    if (m.Width() <= 0) return {};
    return {m};
  }
  MonitorRect CaptureRect(int, const std::vector<MonitorRect>& monitors) override {
    return monitors.empty() ? MonitorRect{} : monitors.front();
  }
  bool Capture(const MonitorRect& rect) override { return capturer_.Capture(rect); }
  const uint8_t* Pixels() const override { return capturer_.Pixels(); }
  int32_t Width() const override { return capturer_.Width(); }
  int32_t Height() const override { return capturer_.Height(); }
  const CaptureChanges* Changes() const override { return &capturer_.Changes(); }
  bool WaitForChange(uint32_t ms, int wakeFd) override { return capturer_.WaitForChange(ms, wakeFd); }

 private:
  WaylandCapturer capturer_;
};

}  // namespace

std::unique_ptr<ScreenSource> MakeWaylandScreenSource(const CaptureOptions& options) {
  auto session = MutterSession::Acquire();
  if (!session) return nullptr;
  return std::make_unique<WaylandScreenSource>(std::move(session), options);
}

std::unique_ptr<ScreenSource> MakeDesktopScreenSource(const CaptureOptions& options) {
  if (ChosenDesktopBackend() == DesktopBackend::Wayland) return MakeWaylandScreenSource(options);
  return MakeX11ScreenSource(options);
}

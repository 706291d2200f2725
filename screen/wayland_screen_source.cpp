/*
 * Chooses the screen source for the running desktop and adapts the Wayland capturer to the common
 * source interface. The Wayland source shares ownership of a compositor session, which must be
 * acquired before the source can exist.
 */
#include "platform/wayland/desktop_backend.h"
#include "platform/wayland/mutter_session.h"
#include "platform/wayland/wayland_capture.h"
#include "screen/screen_source.h"

namespace {

// One monitor: the compositor's primary, as its screen cast shows it.
class WaylandScreenSource final : public CapturerSource<WaylandCapturer> {
 public:
  WaylandScreenSource(std::shared_ptr<MutterSession> session, const CaptureOptions& options)
      : CapturerSource(std::move(session), options) {}
  // Empty while the capturer reports no positive width.
  std::vector<MonitorRect> Monitors() override {
    MonitorRect m = capturer_.Monitor();
    if (m.Width() <= 0) return {};
    return {m};
  }
  // The index is ignored, as there is at most one monitor.
  MonitorRect CaptureRect(int, const std::vector<MonitorRect>& monitors) override {
    return monitors.empty() ? MonitorRect{} : monitors.front();
  }
};

}  // namespace

std::unique_ptr<ScreenSource> MakeWaylandScreenSource(const CaptureOptions& options) {
  auto session = MutterSession::Acquire();
  if (!session) return nullptr;
  return std::make_unique<WaylandScreenSource>(std::move(session), options);
}

// A failed Wayland session yields null; X11 is not tried instead.
std::unique_ptr<ScreenSource> MakeDesktopScreenSource(const CaptureOptions& options) {
  if (ChosenDesktopBackend() == DesktopBackend::Wayland) return MakeWaylandScreenSource(options);
  return MakeX11ScreenSource(options);
}

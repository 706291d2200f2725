#include "screen/screen_source.h"

namespace {

class X11ScreenSource final : public CapturerSource<ScreenCapturer> {
 public:
  explicit X11ScreenSource(const CaptureOptions& options) : CapturerSource(options) {}
  std::vector<MonitorRect> Monitors() override { return EnumerateMonitors(); }
  MonitorRect CaptureRect(int index, const std::vector<MonitorRect>& monitors) override {
    return SelectCaptureRect(index, monitors);
  }
};

}  // namespace

std::unique_ptr<ScreenSource> MakeX11ScreenSource(const CaptureOptions& options) {
  return std::make_unique<X11ScreenSource>(options);
}

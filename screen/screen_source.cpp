#include "screen/screen_source.h"

namespace {

class X11ScreenSource final : public ScreenSource {
 public:
  explicit X11ScreenSource(const CaptureOptions& options) : capturer_(options) {}
  std::vector<MonitorRect> Monitors() override { return EnumerateMonitors(); }
  MonitorRect CaptureRect(int index, const std::vector<MonitorRect>& monitors) override {
    return SelectCaptureRect(index, monitors);
  }
  bool Capture(const MonitorRect& rect) override { return capturer_.Capture(rect); }
  const uint8_t* Pixels() const override { return capturer_.Pixels(); }
  int32_t Width() const override { return capturer_.Width(); }
  int32_t Height() const override { return capturer_.Height(); }
  const CaptureChanges* Changes() const override { return &capturer_.Changes(); }
  bool WaitForChange(uint32_t ms, int wakeFd) override { return capturer_.WaitForChange(ms, wakeFd); }

 private:
  ScreenCapturer capturer_;
};

}  // namespace

std::unique_ptr<ScreenSource> MakeX11ScreenSource(const CaptureOptions& options) {
  return std::make_unique<X11ScreenSource>(options);
}

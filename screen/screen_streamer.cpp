#include "screen/screen_streamer.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>

#include "platform/log.h"
#include "screen/image_encoder.h"
#include "screen/screen_messages.h"
#include "screen/send_room.h"

namespace {

using Clock = std::chrono::steady_clock;

// Longest sleep of an idle capture thread between looks at the server.
constexpr uint32_t kIdleWaitMs = 500;

constexpr QualityLevel kLevels[3] = {
    {0.30f, 0.60f, 125},
    {0.50f, 0.80f, 66},
    {0.75f, 0.92f, 66},
};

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

struct Geometry {
  int32_t width = 0, height = 0;
  MonitorRect rect;
  size_t monitors = 0;
  bool operator==(const Geometry&) const = default;
};

}  // namespace

std::unique_ptr<ScreenSource> MakeX11ScreenSource(const CaptureOptions& options) {
  return std::make_unique<X11ScreenSource>(options);
}

const QualityLevel& QualityLevelFor(int level) { return kLevels[level < 0 ? 0 : level > 2 ? 2 : level]; }

ScreenStreamer::ScreenStreamer(ScreenSink& sink, RectCallback onRect, int quality, StreamerOptions options)
    : sink_(sink), onRect_(std::move(onRect)), options_(std::move(options)) {
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);  // without it, idle rounds poll
  quality_ = (quality >= 0 && quality <= 2) ? quality : 1;
}

ScreenStreamer::~ScreenStreamer() {
  Stop();
  if (wakeFd_ >= 0) close(wakeFd_);
}

void ScreenStreamer::Wake() {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
}

void ScreenStreamer::Start() {
  if (running_.exchange(true)) return;
  if (thread_.joinable()) thread_.join();  // a run that ended on its own
  {
    std::lock_guard<std::mutex> lock(mutex_);
    acked_ = 0;
  }
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (...) {
    running_ = false;
    throw;
  }
}

void ScreenStreamer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  }
  cv_.notify_all();
  Wake();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ScreenStreamer::Ack(uint32_t sequence) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sequence > acked_) acked_ = sequence;
  }
  cv_.notify_all();
}

void ScreenStreamer::SetMonitor(int index) {
  if (index < -1 || index > 15) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    monitor_ = index;
  }
  cv_.notify_all();
  Wake();
}

void ScreenStreamer::SetQuality(int level) {
  if (level < 0 || level > 2) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quality_ = level;
  }
  cv_.notify_all();
  Wake();
}

EncoderStats ScreenStreamer::Stats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_;
}

void ScreenStreamer::Pause(uint32_t ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !running_.load(); });
}

void ScreenStreamer::Run() {
  ImageEncoder images;
  if (!images.Available()) WriteLog("screen: image encoder unavailable");
  EncoderSettings settings;
  settings.refineStableMs = options_.refineStableMs;
  settings.losslessAfterMs = options_.losslessAfterMs;
  TileEncoder encoder(images, settings);
  try {
    std::unique_ptr<ScreenSource> source =
        options_.makeSource ? options_.makeSource() : MakeDesktopScreenSource(options_.capture);
    if (source) Loop(*source, encoder);
  } catch (const std::exception& e) {
    WriteLog(std::string("screen: capture thread stopped: ") + e.what());
  } catch (...) {
    WriteLog("screen: capture thread stopped");
  }
  const EncoderStats& s = encoder.Stats();
  WriteLog("screen: " + std::to_string(s.bytes / 1024) + " KB in " + std::to_string(s.messages) + " messages, png " +
           std::to_string(s.pngRects) + ", jpeg " + std::to_string(s.jpegRects) + ", refined " +
           std::to_string(s.refinedRects) + ", scroll copies " + std::to_string(s.scrollCopies) +
           ", frames checked " + std::to_string(s.framesChecked));
  std::lock_guard<std::mutex> lock(mutex_);
  stats_ = s;
}

void ScreenStreamer::Loop(ScreenSource& source, TileEncoder& encoder) {
  uint32_t sent = 0;
  std::optional<int> applied;
  int32_t intervalMs = kLevels[1].intervalMs;
  Clock::time_point lastCapture = Clock::now() - std::chrono::seconds(1);
  std::optional<Geometry> announced;
  ScreenMessageList messages;
  const Clock::time_point start = Clock::now();

  while (running_) {
    const int level = quality_.load();
    if (!applied || *applied != level) {
      const QualityLevel& q = QualityLevelFor(level);
      encoder.Settings().jpegQuality = q.jpegQuality;
      encoder.Settings().refineQuality = q.refineQuality;
      intervalMs = q.intervalMs;
      WriteLog("screen quality " + std::to_string(level));
      if (applied && level > *applied) encoder.Reset();
      applied = level;
    }

    {
      std::unique_lock<std::mutex> lock(mutex_);
      auto open = [&] { return !running_ || static_cast<uint32_t>(sent - acked_) < 2; };
      cv_.wait_for(lock, std::chrono::milliseconds(options_.ackTimeoutMs), open);
      if (!running_) break;
      // Acknowledgements were lost: carry on rather than stall.
      if (static_cast<uint32_t>(sent - acked_) >= 2) acked_ = sent;
    }

    WaitForSendRoom([&] { return sink_.ScreenBufferedAmount() > options_.sendBufferLimit; },
                    [&] { return running_.load(); });
    if (!running_) break;

    const auto elapsed = Clock::now() - lastCapture;
    if (elapsed < std::chrono::milliseconds(intervalMs))
      Pause(static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::milliseconds(intervalMs) - elapsed)
              .count()));
    if (!running_) break;
    lastCapture = Clock::now();

    const int monitor = monitor_.load();
    const std::vector<MonitorRect> monitors = source.Monitors();
    const MonitorRect rect = source.CaptureRect(monitor, monitors);
    const int shown = ReportedMonitorIndex(monitor, monitors);

    if (!source.Capture(rect)) {
      Pause(250);
      continue;
    }
    const int32_t w = source.Width(), h = source.Height();
    const Geometry geometry{w, h, rect, monitors.size()};
    if (!announced || !(*announced == geometry)) {
      sink_.SendCtrl(ScreenHeaderText(w, h, static_cast<int32_t>(monitors.size()), shown));
      if (onRect_) onRect_(rect);
      announced = geometry;
      encoder.Reset();
    }

    // Nothing drawn and nothing left to send or refine: no frame to look at.
    const CaptureChanges* changes = source.Changes();
    if (changes && changes->Nothing() && !encoder.FullFramePending() && !encoder.RefinementPending()) {
      // Asleep until the server reports a change or the viewer steers.
      if (!running_ || !source.WaitForChange(kIdleWaitMs, wakeFd_)) Pause(30);
      uint64_t drained = 0;
      if (wakeFd_ >= 0) (void)!read(wakeFd_, &drained, sizeof drained);
      continue;
    }
    messages.clear();
    const uint64_t nowMs = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    if (encoder.EncodeFrame(source.Pixels(), w, h, w * 4, messages, changes, nowMs)) {
      size_t delivered = 0;
      for (const ScreenMessage& m : messages) {
        if (!running_) break;
        if (!sink_.SendScreen(m.data(), m.size())) {
          encoder.Reset();  // the viewer's picture is now uncertain
          break;
        }
        ++delivered;
      }
      if (delivered > 0) {
        ++sent;
        const ScreenMessage end = FrameEndMessage(sent);
        sink_.SendScreen(end.data(), end.size());
      } else {
        Pause(30);
      }
    } else {
      Pause(30);
    }
  }
}

#include "screen/screen_streamer.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <optional>

#include "platform/log.h"
#include "screen/screen_messages.h"

namespace {

using Clock = std::chrono::steady_clock;

// Longest sleep of an idle capture thread between looks at the server.
constexpr uint32_t kIdleWaitMs = 500;

constexpr QualityLevel kLevels[3] = {
    {0.30f, 0.60f, 125},
    {0.50f, 0.80f, 66},
    {0.75f, 0.92f, 66},
};

struct Geometry {
  int32_t width = 0, height = 0;
  MonitorRect rect;
  size_t monitors = 0;
  bool operator==(const Geometry&) const = default;
};

}  // namespace

const QualityLevel& QualityLevelFor(int level) { return kLevels[level < 0 ? 0 : level > 2 ? 2 : level]; }

ScreenStreamer::ScreenStreamer(ScreenSink& sink, RectCallback onRect, int quality, StreamerOptions options)
    : sink_(sink),
      onRect_(std::move(onRect)),
      options_(std::move(options)),
      scheduler_({options_.ackTimeoutMs, options_.sendBufferLimit},
                 [this] { return sink_.ScreenBufferedAmount(); }) {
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
  scheduler_.Restart();
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (...) {
    running_ = false;
    throw;
  }
}

void ScreenStreamer::Stop() {
  running_ = false;
  scheduler_.Stop();
  Wake();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ScreenStreamer::Ack(uint32_t sequence) { scheduler_.OnAck(sequence); }

void ScreenStreamer::SetMonitor(int index) {
  if (index < -1 || index > 15) return;
  monitor_ = index;
  Wake();
}

void ScreenStreamer::SetQuality(int level) {
  if (level < 0 || level > 2) return;
  quality_ = level;
  Wake();
}

EncoderStats ScreenStreamer::Stats() const {
  std::lock_guard<std::mutex> lock(statsMutex_);
  return stats_;
}

void ScreenStreamer::Run() {
  EncoderStats s;
  try {
    std::unique_ptr<FrameEncoder> encoder;
    if (options_.makeEncoder) {
      encoder = options_.makeEncoder();
    } else {
      EncoderSettings settings;
      settings.refineStableMs = options_.refineStableMs;
      settings.losslessAfterMs = options_.losslessAfterMs;
      encoder = MakeTileFrameEncoder(settings);
    }
    std::unique_ptr<ScreenSource> source =
        options_.makeSource ? options_.makeSource() : MakeDesktopScreenSource(options_.capture);
    if (source && encoder) Loop(*source, *encoder);
    if (encoder) s = encoder->Stats();
  } catch (const std::exception& e) {
    WriteLog(std::string("screen: capture thread stopped: ") + e.what());
  } catch (...) {
    WriteLog("screen: capture thread stopped");
  }
  WriteLog("screen: " + std::to_string(s.bytes / 1024) + " KB in " + std::to_string(s.messages) +
           " messages, png " + std::to_string(s.pngRects) + ", jpeg " + std::to_string(s.jpegRects) +
           ", refined " + std::to_string(s.refinedRects) + ", scroll copies " +
           std::to_string(s.scrollCopies) + ", frames checked " + std::to_string(s.framesChecked));
  std::lock_guard<std::mutex> lock(statsMutex_);
  stats_ = s;
}

void ScreenStreamer::Loop(ScreenSource& source, FrameEncoder& encoder) {
  std::optional<int> applied;
  std::optional<Geometry> announced;
  ScreenMessageList messages;
  const Clock::time_point start = Clock::now();

  while (running_) {
    const int level = quality_.load();
    if (!applied || *applied != level) {
      const QualityLevel& q = QualityLevelFor(level);
      encoder.SetQualities(q.jpegQuality, q.refineQuality);
      scheduler_.SetIntervalMs(q.intervalMs);
      WriteLog("screen quality " + std::to_string(level));
      if (applied && level > *applied) encoder.Reset();
      applied = level;
    }

    if (!scheduler_.WaitForNextCapture() || !running_) break;

    const int monitor = monitor_.load();
    const std::vector<MonitorRect> monitors = source.Monitors();
    const MonitorRect rect = source.CaptureRect(monitor, monitors);
    const int shown = ReportedMonitorIndex(monitor, monitors);

    if (!source.Capture(rect)) {
      scheduler_.Pause(250);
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
    if (changes && changes->Nothing() && !encoder.WorkPending()) {
      // Asleep until the server reports a change or the viewer steers.
      if (!running_ || !source.WaitForChange(kIdleWaitMs, wakeFd_)) scheduler_.Pause(30);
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
        const ScreenMessage end = FrameEndMessage(scheduler_.FrameSent());
        sink_.SendScreen(end.data(), end.size());
      } else {
        scheduler_.Pause(30);
      }
    } else {
      scheduler_.Pause(30);
    }
  }
}

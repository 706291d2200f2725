#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11_screen.h"
#include "screen/tile_encoder.h"

// What the streamer needs from the session. Called from the capture thread;
// implementations must be safe against concurrent use of the session.
struct ScreenSink {
  virtual ~ScreenSink() = default;
  // A text message on the "ctrl" channel.
  virtual bool SendCtrl(const std::string& text) = 0;
  // A binary message on the "screen" channel; false when it was not queued.
  virtual bool SendScreen(const uint8_t* data, size_t size) = 0;
  // Bytes queued on the "screen" channel and not yet sent.
  virtual size_t ScreenBufferedAmount() = 0;
};

// Where frames come from. Created and used on the capture thread only.
struct ScreenSource {
  virtual ~ScreenSource() = default;
  virtual std::vector<MonitorRect> Monitors() = 0;
  virtual MonitorRect CaptureRect(int index, const std::vector<MonitorRect>& monitors) = 0;
  virtual bool Capture(const MonitorRect& rect) = 0;
  virtual const uint8_t* Pixels() const = 0;  // stride Width() * 4
  virtual int32_t Width() const = 0;
  virtual int32_t Height() const = 0;
  // What the last capture changed; null: anything may have.
  virtual const CaptureChanges* Changes() const { return nullptr; }
  // After a capture that changed nothing: waits up to ms for the next
  // change or for wakeFd to become readable. False when the source cannot
  // wait (the caller sleeps briefly instead).
  virtual bool WaitForChange(uint32_t ms, int wakeFd) {
    (void)ms;
    (void)wakeFd;
    return false;
  }
};

// The X display of the calling thread.
std::unique_ptr<ScreenSource> MakeX11ScreenSource(const CaptureOptions& options = {});
// The primary monitor of a GNOME compositor's Wayland session; null when no
// remote-desktop session can be had.
std::unique_ptr<ScreenSource> MakeWaylandScreenSource(const CaptureOptions& options = {});
// The one of the two the process's desktop calls for.
std::unique_ptr<ScreenSource> MakeDesktopScreenSource(const CaptureOptions& options = {});

struct QualityLevel {
  float jpegQuality;
  float refineQuality;
  int32_t intervalMs;
};
// Levels 0..2; others are clamped.
const QualityLevel& QualityLevelFor(int level);

struct StreamerOptions {
  uint32_t ackTimeoutMs = 5000;
  size_t sendBufferLimit = 2097152;
  // Builds the frame source on the capture thread; empty means the X display.
  std::function<std::unique_ptr<ScreenSource>()> makeSource;
  // For the X display.
  CaptureOptions capture;
  // How long a lossy tile must stay unchanged before it is refined.
  uint32_t refineStableMs = 300;
  // How long refined content must then stay still before it is sent
  // losslessly (0: never).
  uint32_t losslessAfterMs = 1000;
};

class ScreenStreamer {
 public:
  using RectCallback = std::function<void(const MonitorRect&)>;

  // The sink must outlive the streamer. onRect receives every newly
  // announced capture rectangle (on the capture thread).
  ScreenStreamer(ScreenSink& sink, RectCallback onRect, int quality = 1, StreamerOptions options = {});
  ~ScreenStreamer();
  ScreenStreamer(const ScreenStreamer&) = delete;
  ScreenStreamer& operator=(const ScreenStreamer&) = delete;

  // Throws std::system_error when the thread cannot be created.
  void Start();
  // Returns once the capture thread has ended; safe to call repeatedly.
  void Stop();

  // The viewer's steering. Safe to call from any thread (the network thread
  // delivers them): each takes the streamer's own lock only for a store and
  // a wake-up, never while the capture thread captures, encodes or sends, so
  // it returns at once whatever the capture thread is doing.
  void Ack(uint32_t sequence);  // acked = max(acked, sequence)
  void SetMonitor(int index);   // -1..15; others ignored
  void SetQuality(int level);   // 0..2; others ignored

  bool Running() const { return running_.load(); }
  // Statistics of the last finished run.
  EncoderStats Stats() const;

 private:
  void Run();
  void Loop(ScreenSource& source, TileEncoder& encoder);
  // Sleeps up to ms, ending early when stopped.
  void Pause(uint32_t ms);
  // Ends a source's WaitForChange: stop, monitor and quality changes.
  void Wake();

  ScreenSink& sink_;
  RectCallback onRect_;
  StreamerOptions options_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<int> monitor_{0};
  std::atomic<int> quality_{1};
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  uint32_t acked_ = 0;
  EncoderStats stats_;
  int wakeFd_ = -1;  // eventfd
};

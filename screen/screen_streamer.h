#pragma once
// The screen streamer, a frame pump of three parts on one capture thread:
// the source captures (screen_source.h), the encoder turns frames into
// messages (frame_encoder.h) and the scheduler paces the captures by the
// viewer's acknowledgements, the channel's room and the frame interval
// (frame_scheduler.h). The streamer announces the geometry, sends the
// messages and frame ends, and hands the viewer's steering to the parts.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11_screen.h"
#include "screen/frame_encoder.h"
#include "screen/frame_scheduler.h"
#include "screen/screen_source.h"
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
  // Builds the encoder on the capture thread; empty means the tile encoder
  // with the two settings below.
  std::function<std::unique_ptr<FrameEncoder>()> makeEncoder;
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
  // delivers them): each is a store and a wake-up (an acknowledgement takes
  // the scheduler's lock only for that), never waiting while the capture
  // thread captures, encodes or sends, so it returns at once whatever the
  // capture thread is doing.
  void Ack(uint32_t sequence);  // acked = max(acked, sequence)
  void SetMonitor(int index);   // -1..15; others ignored
  void SetQuality(int level);   // 0..2; others ignored

  bool Running() const { return running_.load(); }
  // Statistics of the last finished run.
  EncoderStats Stats() const;

 private:
  void Run();
  void Loop(ScreenSource& source, FrameEncoder& encoder);
  // Ends a source's WaitForChange: stop, monitor and quality changes.
  void Wake();

  ScreenSink& sink_;
  RectCallback onRect_;
  StreamerOptions options_;
  FrameScheduler scheduler_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<int> monitor_{0};
  std::atomic<int> quality_{1};
  mutable std::mutex statsMutex_;
  EncoderStats stats_;
  int wakeFd_ = -1;  // eventfd
};

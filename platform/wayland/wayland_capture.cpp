#include "platform/wayland/wayland_capture.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wpedantic"
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#pragma GCC diagnostic pop

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/wayland/mutter_session.h"

namespace {

constexpr int32_t kGrain = CaptureChanges::kChangeGrain;
constexpr int32_t kMaxSide = 16384;
constexpr uint32_t kFirstFrameWaitMs = 1000;
constexpr int kDamageRegions = 16;

}  // namespace

// Everything PipeWire's thread touches, under `mutex`.
struct WaylandCapturer::Stream {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  int wakeFd = -1;  // readable after a new frame
  CaptureOptions options;
  MutterSession* session = nullptr;  // outlives the stream

  std::mutex mutex;
  std::condition_variable cv;
  bool failed = false;
  int32_t formatW = 0, formatH = 0;  // negotiated
  // The latest frame, and the grains that changed since Capture last looked.
  std::vector<uint8_t> staging;
  int32_t w = 0, h = 0;
  std::vector<uint8_t> mask;
  int32_t gw = 0, gh = 0;
  bool resized = false;  // staging was rebuilt: the next capture copies all
  uint64_t frames = 0;
  uint64_t damaged = 0;
  uint64_t lastCompareMs = 0;
  uint64_t stagingNs = 0;

  void Mark(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    for (int32_t gy = y0 / kGrain; gy <= (y1 - 1) / kGrain; ++gy)
      for (int32_t gx = x0 / kGrain; gx <= (x1 - 1) / kGrain; ++gx) mask[gy * gw + gx] = 1;
  }

  // One frame of the stream, in order: frames between two captures add up.
  void Take(spa_buffer* buf) {
    spa_data& d = buf->datas[0];
    if (!d.data || !d.chunk || d.chunk->size == 0) return;  // a cursor-only update
    if (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) return;
    if (auto* hdr = static_cast<spa_meta_header*>(spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header))))
      if (hdr->flags & SPA_META_HEADER_FLAG_CORRUPTED) return;
    const int32_t fw = formatW, fh = formatH;
    if (fw <= 0 || fh <= 0) return;
    const int64_t stride = d.chunk->stride > 0 ? d.chunk->stride : int64_t(fw) * 4;
    const uint64_t offset = d.chunk->offset % std::max<uint32_t>(d.maxsize, 1);
    if (stride < int64_t(fw) * 4 || offset + uint64_t(stride) * (fh - 1) + uint64_t(fw) * 4 > d.maxsize) return;
    const uint8_t* src = static_cast<const uint8_t*>(d.data) + offset;

    std::lock_guard lock(mutex);
    ++frames;
    const auto t0 = std::chrono::steady_clock::now();
    struct Timed {
      uint64_t& total;
      std::chrono::steady_clock::time_point t0;
      ~Timed() { total += uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count()); }
    } timed{stagingNs, t0};
    if (fw != w || fh != h) {
      w = fw;
      h = fh;
      staging.assign(size_t(w) * h * 4, 0);
      gw = (w + kGrain - 1) / kGrain;
      gh = (h + kGrain - 1) / kGrain;
      mask.assign(size_t(gw) * gh, 0);
      resized = true;
      if (session) session->SetStreamSize(w, h);
      for (int32_t y = 0; y < h; ++y) std::memcpy(&staging[size_t(y) * w * 4], src + y * stride, size_t(w) * 4);
      return;
    }
    // The compositor's damage, unless a periodic comparison is due: a
    // compositor that misses damage is then caught within fullCheckMs.
    const uint64_t now = TickCountMs();
    spa_meta* damage = options.useDamage ? spa_buffer_find_meta(buf, SPA_META_VideoDamage) : nullptr;
    bool usedDamage = false;
    if (damage && now - lastCompareMs < options.fullCheckMs) {
      spa_meta_region* r;
      spa_meta_for_each(r, damage) {
        if (!spa_meta_region_is_valid(r)) break;
        int64_t x0 = std::max<int64_t>(r->region.position.x, 0), y0 = std::max<int64_t>(r->region.position.y, 0);
        int64_t x1 = std::min<int64_t>(int64_t(r->region.position.x) + r->region.size.width, w);
        int64_t y1 = std::min<int64_t>(int64_t(r->region.position.y) + r->region.size.height, h);
        usedDamage = true;
        if (x0 >= x1 || y0 >= y1) continue;
        for (int64_t y = y0; y < y1; ++y)
          std::memcpy(&staging[(size_t(y) * w + x0) * 4], src + y * stride + x0 * 4, size_t(x1 - x0) * 4);
        Mark(int32_t(x0), int32_t(y0), int32_t(x1), int32_t(y1));
      }
    }
    if (usedDamage) {
      ++damaged;
      return;
    }
    lastCompareMs = now;
    // No damage report: what differs from the previous frame, grain by grain.
    for (int32_t y = 0; y < h; ++y) {
      uint8_t* dst = &staging[size_t(y) * w * 4];
      const uint8_t* row = src + y * stride;
      if (std::memcmp(dst, row, size_t(w) * 4) == 0) continue;  // most rows, and one call
      for (int32_t gx = 0; gx < gw; ++gx) {
        const size_t at = size_t(gx) * kGrain * 4;
        const size_t len = size_t(std::min(kGrain, w - gx * kGrain)) * 4;
        if (std::memcmp(dst + at, row + at, len) != 0) {
          std::memcpy(dst + at, row + at, len);
          mask[(y / kGrain) * gw + gx] = 1;
        }
      }
    }
  }

  static void OnParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<Stream*>(data);
    if (!param || id != SPA_PARAM_Format) return;
    spa_video_info_raw info{};
    uint32_t mediaType = 0, mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
        mediaSubtype != SPA_MEDIA_SUBTYPE_raw || spa_format_video_raw_parse(param, &info) < 0)
      return;
    const int32_t fw = int32_t(info.size.width), fh = int32_t(info.size.height);
    if ((info.format != SPA_VIDEO_FORMAT_BGRx && info.format != SPA_VIDEO_FORMAT_BGRA) || fw <= 0 || fh <= 0 ||
        fw > kMaxSide || fh > kMaxSide) {
      self->formatW = self->formatH = 0;
      return;
    }
    self->formatW = fw;
    self->formatH = fh;
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const int32_t stride = fw * 4;
    const spa_pod* params[3];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
        SPA_POD_Int(stride * fh), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    params[1] = static_cast<const spa_pod*>(
        spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                   SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
        SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(int(sizeof(spa_meta_region)) * kDamageRegions, int(sizeof(spa_meta_region)),
                                 int(sizeof(spa_meta_region)) * kDamageRegions)));
    pw_stream_update_params(self->stream, params, 3);
  }

  static void OnProcess(void* data) {
    auto* self = static_cast<Stream*>(data);
    bool any = false;
    while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream)) {
      self->Take(b->buffer);
      pw_stream_queue_buffer(self->stream, b);
      any = true;
    }
    if (any) {
      self->cv.notify_all();
      const uint64_t one = 1;
      if (self->wakeFd >= 0) (void)!write(self->wakeFd, &one, sizeof one);
    }
  }

  static void OnState(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* self = static_cast<Stream*>(data);
    if (state != PW_STREAM_STATE_ERROR && state != PW_STREAM_STATE_UNCONNECTED) return;
    {
      std::lock_guard lock(self->mutex);
      self->failed = true;
    }
    self->cv.notify_all();
  }

  bool Start(uint32_t node) {
    static std::once_flag init;
    std::call_once(init, [] { pw_init(nullptr, nullptr); });
    wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    loop = pw_thread_loop_new("ravo-capture", nullptr);
    if (!loop || wakeFd < 0) return false;
    pw_thread_loop_lock(loop);
    bool ok = false;
    context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
    if (context) core = pw_context_connect(context, nullptr, 0);
    if (core) {
      stream = pw_stream_new(core, "ravo-capture",
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                               PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    }
    if (stream) {
      static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = OnState;
        e.param_changed = OnParamChanged;
        e.process = OnProcess;
        return e;
      }();
      pw_stream_add_listener(stream, &listener, &events, this);
      uint8_t buffer[1024];
      spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
      spa_rectangle defSize{1280, 800}, minSize{1, 1}, maxSize{uint32_t(kMaxSide), uint32_t(kMaxSide)};
      spa_fraction defRate{30, 1}, minRate{0, 1}, maxRate{1000, 1};
      // No modifiers offered: the compositor then sends shared memory.
      const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
          SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
          SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
          SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defSize, &minSize, &maxSize),
          SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&defRate, &minRate, &maxRate)))};
      ok = pw_stream_connect(stream, PW_DIRECTION_INPUT, node,
                             pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1) == 0;
    }
    if (ok) ok = pw_thread_loop_start(loop) == 0;
    pw_thread_loop_unlock(loop);
    if (!ok) WriteLog("wayland: cannot connect to the PipeWire stream");
    return ok;
  }

  ~Stream() {
    if (loop) {
      pw_thread_loop_lock(loop);
      if (stream) {
        spa_hook_remove(&listener);
        pw_stream_disconnect(stream);
        pw_stream_destroy(stream);
      }
      if (core) pw_core_disconnect(core);
      pw_thread_loop_unlock(loop);
      pw_thread_loop_stop(loop);
      if (context) pw_context_destroy(context);
      pw_thread_loop_destroy(loop);
    }
    if (wakeFd >= 0) close(wakeFd);
  }
};

WaylandCapturer::WaylandCapturer(std::shared_ptr<MutterSession> session, CaptureOptions options)
    : session_(std::move(session)), options_(options) {
  if (!session_) return;
  auto* s = new Stream();
  s->options = options_;
  s->session = session_.get();
  if (!s->Start(session_->PipeWireNode())) {
    delete s;
    return;
  }
  stream_ = s;
}

WaylandCapturer::~WaylandCapturer() { delete stream_; }

MonitorRect WaylandCapturer::Monitor() const {
  if (!stream_) return {};
  {
    // The size comes with the first frame; bounded, like Capture's wait.
    std::unique_lock lock(stream_->mutex);
    stream_->cv.wait_for(lock, std::chrono::milliseconds(kFirstFrameWaitMs),
                         [&] { return stream_->failed || stream_->w > 0; });
  }
  return session_->Monitor();
}

uint64_t WaylandCapturer::Frames() const {
  if (!stream_) return 0;
  std::lock_guard lock(stream_->mutex);
  return stream_->frames;
}

uint64_t WaylandCapturer::StagingMicros() const {
  if (!stream_) return 0;
  std::lock_guard lock(stream_->mutex);
  return stream_->stagingNs / 1000;
}

uint64_t WaylandCapturer::DamagedFrames() const {
  if (!stream_) return 0;
  std::lock_guard lock(stream_->mutex);
  return stream_->damaged;
}

bool WaylandCapturer::Capture(const MonitorRect& rect) {
  if (!stream_) return false;
  Stream& s = *stream_;
  std::unique_lock lock(s.mutex);
  s.cv.wait_for(lock, std::chrono::milliseconds(kFirstFrameWaitMs), [&] { return s.failed || s.w > 0; });
  if (s.failed || s.w == 0) return false;
  if (rect.Width() != s.w || rect.Height() != s.h) return false;
  uint64_t drained;
  (void)!read(s.wakeFd, &drained, sizeof drained);

  const uint64_t now = TickCountMs();
  const bool whole = !valid_ || s.resized || s.w != width_ || s.h != height_ || !options_.useDamage ||
                     now - lastWholeMs_ >= options_.fullCheckMs;
  changes_.rects.clear();
  if (whole) {
    width_ = s.w;
    height_ = s.h;
    pixels_ = s.staging;
    std::fill(s.mask.begin(), s.mask.end(), 0);
    s.resized = false;
    changes_.full = true;
    lastWholeMs_ = now;
    valid_ = true;
    return true;
  }
  changes_.full = false;
  // Runs of changed grains along each grain row, one rectangle each.
  for (int32_t gy = 0; gy < s.gh; ++gy) {
    for (int32_t gx = 0; gx < s.gw;) {
      if (!s.mask[gy * s.gw + gx]) {
        ++gx;
        continue;
      }
      int32_t end = gx;
      while (end < s.gw && s.mask[gy * s.gw + end]) s.mask[gy * s.gw + end++] = 0;
      MonitorRect r{gx * kGrain, gy * kGrain, std::min(end * kGrain, s.w), std::min((gy + 1) * kGrain, s.h)};
      for (int32_t y = r.top; y < r.bottom; ++y) {
        const size_t at = (size_t(y) * s.w + r.left) * 4;
        std::memcpy(&pixels_[at], &s.staging[at], size_t(r.Width()) * 4);
      }
      changes_.rects.push_back(r);
      gx = end;
    }
  }
  return true;
}

bool WaylandCapturer::WaitForChange(uint32_t ms, int wakeFd) {
  if (!stream_) return false;
  const uint64_t now = TickCountMs();
  const uint64_t due = lastWholeMs_ + options_.fullCheckMs;
  if (options_.useDamage && valid_) ms = uint32_t(std::min<uint64_t>(ms, due > now ? due - now : 0));
  pollfd fds[2] = {{stream_->wakeFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  poll(fds, wakeFd >= 0 ? 2 : 1, int(ms));
  return true;
}

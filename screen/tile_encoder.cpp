// Frames in tiles against the viewer's reference: comparing, rectangles,
// PNG or JPEG per rectangle, refinement. Scroll detection is in
// tile_scroll.cpp.
#include "screen/tile_encoder.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/x11_screen.h"
#include "screen/image_encoder.h"
#include "screen/screen_messages.h"
#include "screen/worker_pool.h"

namespace {

constexpr uint32_t kColourSlots = 4096;
constexpr int kMaxLanes = 4;
// Rectangles of one frame tried as one: at most this many, within this
// many tiles around them.
constexpr size_t kMergeMaxRects = 8;
constexpr int32_t kMergeMaxTiles = 64;
// Rectangles up to this many pixels are cut down to what changed.
constexpr int64_t kShrinkMaxPixels = 16384;

inline bool Equal64(const uint8_t* a, const uint8_t* b) {
  uint64_t acc = 0;
  for (int i = 0; i < 8; ++i) {
    uint64_t x, y;
    std::memcpy(&x, a + 8 * i, 8);
    std::memcpy(&y, b + 8 * i, 8);
    acc |= x ^ y;
  }
  return acc == 0;
}

}  // namespace

struct TileEncoder::Lane {
  ImageEncoder* images = nullptr;
  std::unique_ptr<ImageEncoder> own;
  std::vector<uint32_t> colourStamp, colourSlot;
  std::vector<uint16_t> colourIndex;
  uint32_t colourStampNow = 0;
  std::vector<uint8_t> scanlines;  // PNG scanlines of the last counted rectangle
  std::vector<uint32_t> palette;   // its colours in order of first appearance
};

TileEncoder::TileEncoder(ImageEncoder& images, const EncoderSettings& settings) : images_(images), settings_(settings) {
  lanes_.push_back(std::make_unique<Lane>());
  lanes_[0]->images = &images_;
}

TileEncoder::~TileEncoder() = default;

int TileEncoder::Lanes() {
  if (!poolTried_) {
    poolTried_ = true;
    const int wanted = settings_.threads > 0 ? settings_.threads : std::min(WorkerPool::AvailableCores(), kMaxLanes);
    if (wanted > 1) {
      pool_ = std::make_unique<WorkerPool>(wanted);
      for (int i = 1; i < pool_->Lanes(); ++i) {
        auto lane = std::make_unique<Lane>();
        lane->own = std::make_unique<ImageEncoder>();
        lane->images = lane->own.get();
        lanes_.push_back(std::move(lane));
      }
      // Every lane must encode alike, or the output would depend on timing.
      bool usable = pool_->Lanes() > 1;
      for (const auto& lane : lanes_) usable = usable && lane->images->Available() == images_.Available();
      if (!usable) {
        pool_.reset();
        lanes_.resize(1);
      }
    }
  }
  return pool_ ? pool_->Lanes() : 1;
}

bool TileEncoder::EncodeFrame(const uint8_t* pixels, int32_t width, int32_t height, int32_t stride,
                              ScreenMessageList& out, const CaptureChanges* changes, uint64_t nowMs) {
  // Coordinates travel as 16-bit values.
  if (!pixels || width <= 0 || height <= 0 || width > 65535 || height > 65535 || stride < width * 4) return false;
  ++stats_.framesChecked;
  const size_t before = out.size();
  const uint32_t now = static_cast<uint32_t>(nowMs);
  if (width == width_ && height == height_) {
    const uint8_t* hint = nullptr;
    if (changes && !changes->full) {
      std::fill(hint_.begin(), hint_.end(), 0);
      for (const MonitorRect& r : changes->rects) HintRect(r.left, r.top, r.right, r.bottom);
      hint = hint_.data();
    }
    CompareTiles(pixels, stride, hint);
    int32_t copy[4];
    if (settings_.scrollDetection && DetectScroll(pixels, stride, out, copy)) {
      // The copy rewrote the reference there: those tiles need a new look.
      if (hint) HintRect(copy[0], copy[1], copy[2], copy[3]);
      CompareTiles(pixels, stride, hint);
    }
  } else {
    width_ = width;
    height_ = height;
    tilesX_ = (width + kTile - 1) / kTile;
    tilesY_ = (height + kTile - 1) / kTile;
    const size_t tiles = static_cast<size_t>(tilesX_) * static_cast<size_t>(tilesY_);
    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
    if (bytes != referenceSize_) {
      reference_.reset();
      reference_.reset(new uint8_t[bytes]);
      referenceSize_ = bytes;
    }
    fullFrame_ = true;
    state_.assign(tiles, 0);
    dirty_.assign(tiles, 1);
    refine_.assign(tiles, 0);
    hint_.assign(tiles, 0);
    changedAt_.assign(tiles, now);
    refined_.assign(tiles, 0);
    lossless_.assign(tiles, 0);
  }

  now_ = now;
  int32_t dirtyCount = 0;
  const size_t tiles = dirty_.size();
  for (size_t i = 0; i < tiles; ++i) {
    refine_[i] = 0;
    if (dirty_[i]) {
      ++dirtyCount;
      changedAt_[i] = now;
      refined_[i] = 0;
    } else if (state_[i] != 0 && settings_.refinement) {
      if (state_[i] != 255) ++state_[i];
      if (state_[i] > settings_.refineAge && now - changedAt_[i] >= settings_.refineStableMs) refine_[i] = 1;
    }
  }

  EmitRectangles(dirty_, false, INT64_MAX, pixels, stride, out);
  const size_t afterChanges = out.size();
  if (settings_.refinement && dirtyCount <= settings_.refineDirtyLimit)
    EmitRectangles(refine_, true, settings_.refineBudget, pixels, stride, out);
  // The lossless pass only on a still screen, after everything else.
  size_t waiting = 0;
  if (settings_.refinement && settings_.losslessAfterMs > 0) {
    const bool still = dirtyCount == 0 && out.size() == afterChanges;
    for (size_t i = 0; i < tiles; ++i) {
      lossless_[i] = 0;
      if (!refined_[i]) continue;
      ++waiting;
      if (still && now - changedAt_[i] >= settings_.losslessAfterMs) lossless_[i] = 1;
    }
    if (still) {
      losslessPass_ = true;
      EmitRectangles(lossless_, true, settings_.refineBudget, pixels, stride, out);
      losslessPass_ = false;
    }
  }

  fullFrame_ = false;
  lossyTiles_ = waiting + static_cast<size_t>(tiles - static_cast<size_t>(std::count(state_.begin(), state_.end(), 0)));
  for (size_t i = before; i < out.size(); ++i) stats_.bytes += out[i].size();
  stats_.messages += static_cast<uint32_t>(out.size() - before);
  return out.size() > before;
}

void TileEncoder::HintRect(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, width_);
  y1 = std::min(y1, height_);
  if (x0 >= x1 || y0 >= y1) return;
  const int32_t c0 = x0 / kTile, c1 = (x1 - 1) / kTile;
  for (int32_t r = y0 / kTile; r <= (y1 - 1) / kTile; ++r)
    std::memset(&hint_[static_cast<size_t>(r) * tilesX_ + c0], 1, static_cast<size_t>(c1 - c0 + 1));
}

uint32_t TileEncoder::CompareTiles(const uint8_t* pixels, int32_t stride, const uint8_t* hint) {
  std::fill(dirty_.begin(), dirty_.end(), 0);
  const size_t rowBytes = static_cast<size_t>(width_) * 4;
  const int32_t fullTiles = width_ / kTile;
  const size_t lastBytes = rowBytes - static_cast<size_t>(fullTiles) * kTile * 4;
  uint32_t count = 0;
  for (int32_t tr = 0; tr < tilesY_; ++tr) {
    uint8_t* d = &dirty_[static_cast<size_t>(tr) * tilesX_];
    const int32_t y0 = tr * kTile, y1 = std::min(y0 + kTile, height_);
    if (hint) {
      // Only the named tiles; the others are known to be unchanged.
      const uint8_t* h = hint + static_cast<size_t>(tr) * tilesX_;
      for (int32_t c = 0; c < tilesX_; ++c) {
        if (!h[c]) continue;
        const size_t off = static_cast<size_t>(c) * kTile * 4;
        const size_t n = c < fullTiles ? kTile * 4 : lastBytes;
        for (int32_t y = y0; y < y1; ++y) {
          const uint8_t* a = pixels + static_cast<size_t>(y) * static_cast<size_t>(stride) + off;
          const uint8_t* b = reference_.get() + static_cast<size_t>(y) * rowBytes + off;
          if (n == kTile * 4 ? !Equal64(a, b) : std::memcmp(a, b, n) != 0) {
            d[c] = 1;
            ++count;
            break;
          }
        }
      }
      continue;
    }
    int32_t clean = tilesX_;
    for (int32_t y = y0; y < y1 && clean > 0; ++y) {
      const uint8_t* a = pixels + static_cast<size_t>(y) * static_cast<size_t>(stride);
      const uint8_t* b = reference_.get() + static_cast<size_t>(y) * rowBytes;
      // Whole rows are equal almost always; only a differing row is split.
      if (std::memcmp(a, b, rowBytes) == 0) continue;
      for (int32_t c = 0; c < fullTiles; ++c) {
        if (d[c]) continue;
        const size_t off = static_cast<size_t>(c) * kTile * 4;
        if (!Equal64(a + off, b + off)) {
          d[c] = 1;
          --clean;
        }
      }
      if (lastBytes && !d[fullTiles]) {
        const size_t off = static_cast<size_t>(fullTiles) * kTile * 4;
        if (std::memcmp(a + off, b + off, lastBytes) != 0) {
          d[fullTiles] = 1;
          --clean;
        }
      }
    }
    count += static_cast<uint32_t>(tilesX_ - clean);
  }
  return count;
}

void TileEncoder::EmitRectangles(std::vector<uint8_t>& flags, bool refinement, int64_t budget, const uint8_t* pixels,
                                 int32_t stride, ScreenMessageList& out) {
  // Plan: the rectangles depend on the flags alone, not on how encoding goes.
  const int32_t span = std::max(1, settings_.rectangleLimit / kTile);
  int64_t covered = 0, area = 0;
  jobs_.clear();
  auto flag = [&](int32_t r, int32_t c) -> uint8_t& { return flags[static_cast<size_t>(r) * tilesX_ + c]; };
  for (int32_t r = 0; r < tilesY_ && covered < budget; ++r) {
    int32_t c = 0;
    while (c < tilesX_ && covered < budget) {
      if (!flag(r, c)) {
        ++c;
        continue;
      }
      int32_t end = c + 1;
      while (end - c < span && end < tilesX_) {
        if (flag(r, end))
          end += 1;
        else if (end + 1 < tilesX_ && end - c + 2 <= span && flag(r, end + 1))
          end += 2;  // one clean tile between changed ones goes with them
        else
          break;
      }
      int32_t rowEnd = r + 1;
      while (rowEnd - r < span && rowEnd < tilesY_) {
        bool all = true;
        for (int32_t k = c; k < end && all; ++k) all = flag(rowEnd, k) != 0;
        if (!all) break;
        ++rowEnd;
      }
      for (int32_t rr = r; rr < rowEnd; ++rr)
        for (int32_t k = c; k < end; ++k) flag(rr, k) = 0;
      RectJob& job = jobs_.emplace_back();
      job.r = r;
      job.c = c;
      job.end = end;
      job.rowEnd = rowEnd;
      area += static_cast<int64_t>(end - c) * (rowEnd - r) * kTile * kTile;
      covered += static_cast<int64_t>(end - c) * (rowEnd - r);
      c = end;
    }
  }
  if (jobs_.empty()) return;

  // Encode: rectangles are disjoint, so each job writes its own part of the
  // reference.
  auto encode = [&](size_t i, int lane) {
    EncodeJob(*lanes_[static_cast<size_t>(lane)], jobs_[i], refinement, pixels, stride);
  };
  if (jobs_.size() > 1 && area >= kParallelPixels && Lanes() > 1)
    pool_->Run(jobs_.size(), encode);
  else
    for (size_t i = 0; i < jobs_.size(); ++i) encode(i, 0);
  if (!refinement && settings_.mergeSmall) MergeSmallJobs(span, pixels, stride);

  // Emit in plan order.
  for (RectJob& job : jobs_) {
    if (!job.ok) {
      // A still picture too large for one lossless message keeps its JPEG.
      if (losslessPass_)
        for (int32_t rr = job.r; rr < job.rowEnd; ++rr)
          std::memset(&refined_[static_cast<size_t>(rr) * tilesX_ + job.c], 0, static_cast<size_t>(job.end - job.c));
      continue;
    }
    out.push_back(std::move(job.msg));
    const uint8_t st = (job.kind == kScreenJpeg && !refinement) ? 1 : 0;
    // Refined as JPEG: exact enough for now, lossless later.
    const uint8_t lossyRefined = (job.kind == kScreenJpeg && refinement && !losslessPass_) ? 1 : 0;
    for (int32_t rr = job.r; rr < job.rowEnd; ++rr) {
      std::memset(&state_[static_cast<size_t>(rr) * tilesX_ + job.c], st, static_cast<size_t>(job.end - job.c));
      std::memset(&refined_[static_cast<size_t>(rr) * tilesX_ + job.c], lossyRefined,
                  static_cast<size_t>(job.end - job.c));
    }
    if (job.kind == kScreenPng)
      ++stats_.pngRects;
    else
      ++stats_.jpegRects;
    if (refinement) ++stats_.refinedRects;
  }
}

// Each PNG carries about 70 bytes of framing, so a few small rectangles of
// one frame (a keystroke and the text cursor beside it) often cost less as
// the one rectangle around them. The clean tiles it takes in are equal to
// the reference, so sending them changes nothing on the viewer.
void TileEncoder::MergeSmallJobs(int32_t span, const uint8_t* pixels, int32_t stride) {
  if (jobs_.size() < 2 || jobs_.size() > kMergeMaxRects) return;
  RectJob box{INT32_MAX, INT32_MAX, 0, 0, {}, 0, false};
  int32_t exact[4] = {INT32_MAX, INT32_MAX, 0, 0};  // what the jobs sent
  size_t separate = 0;
  bool allJpeg = true;
  for (const RectJob& j : jobs_) {
    if (!j.ok) return;
    const int32_t jx = GetU16(&j.msg[1]), jy = GetU16(&j.msg[3]);
    exact[0] = std::min(exact[0], jx);
    exact[1] = std::min(exact[1], jy);
    exact[2] = std::max(exact[2], jx + GetU16(&j.msg[5]));
    exact[3] = std::max(exact[3], jy + GetU16(&j.msg[7]));
    box.r = std::min(box.r, j.r);
    box.c = std::min(box.c, j.c);
    box.end = std::max(box.end, j.end);
    box.rowEnd = std::max(box.rowEnd, j.rowEnd);
    separate += j.msg.size();
    allJpeg = allJpeg && j.kind == kScreenJpeg;
  }
  const int32_t bw = box.end - box.c, bh = box.rowEnd - box.r;
  if (bw > span || bh > span || bw * bh > kMergeMaxTiles) return;
  EncodeJob(*lanes_[0], box, false, pixels, stride, exact);
  // Lossless content stays lossless.
  if (!box.ok || box.msg.size() >= separate || (box.kind == kScreenJpeg && !allJpeg)) return;
  jobs_.clear();
  jobs_.push_back(std::move(box));
}

void TileEncoder::EncodeJob(Lane& lane, RectJob& job, bool refinement, const uint8_t* pixels, int32_t stride,
                            const int32_t* exact) {
  int32_t x = kTile * job.c, y = kTile * job.r;
  int32_t w = std::min(kTile * job.end, width_) - x, h = std::min(kTile * job.rowEnd, height_) - y;
  if (exact) {
    x = exact[0];
    y = exact[1];
    w = exact[2] - x;
    h = exact[3] - y;
  } else if (!refinement && !fullFrame_ && settings_.shrinkSmall && static_cast<int64_t>(w) * h <= kShrinkMaxPixels) {
    ShrinkToChange(job, pixels, stride, x, y, w, h);
  }
  try {
    job.ok = EncodeRectangle(lane, pixels, stride, x, y, w, h, refinement, job.msg, job.kind);
  } catch (...) {  // out of memory: the tiles stay dirty
    job.ok = false;
  }
  const size_t rowBytes = static_cast<size_t>(width_) * 4, n = static_cast<size_t>(w) * 4;
  uint8_t* ref = reference_.get() + static_cast<size_t>(y) * rowBytes + static_cast<size_t>(x) * 4;
  if (job.ok) {
    // The rows are still in this core's cache from encoding.
    const uint8_t* src = pixels + static_cast<size_t>(y) * static_cast<size_t>(stride) + static_cast<size_t>(x) * 4;
    for (int32_t row = 0; row < h; ++row, ref += rowBytes, src += stride) std::memcpy(ref, src, n);
  } else if (fullFrame_) {
    // What a fresh reference holds: zeros, so the tiles stay dirty.
    for (int32_t row = 0; row < h; ++row, ref += rowBytes) std::memset(ref, 0, n);
  }
}

// A small change (a glyph, a text cursor) usually covers a fraction of its
// tiles: only the pixels that differ from the reference are sent, when the
// viewer holds the rest of those tiles exactly.
void TileEncoder::ShrinkToChange(const RectJob& job, const uint8_t* pixels, int32_t stride, int32_t& x, int32_t& y,
                                 int32_t& w, int32_t& h) const {
  for (int32_t r = job.r; r < job.rowEnd; ++r)
    for (int32_t c = job.c; c < job.end; ++c)
      if (state_[static_cast<size_t>(r) * tilesX_ + c] != 0) return;
  const size_t rowBytes = static_cast<size_t>(width_) * 4;
  int32_t x0 = x + w, x1 = x, y0 = y + h, y1 = y;
  for (int32_t row = y; row < y + h; ++row) {
    const uint32_t* a = reinterpret_cast<const uint32_t*>(pixels + static_cast<size_t>(row) * stride) + x;
    const uint32_t* b = reinterpret_cast<const uint32_t*>(reference_.get() + static_cast<size_t>(row) * rowBytes) + x;
    int32_t first = -1, last = -1;
    for (int32_t i = 0; i < w; ++i)
      if (a[i] != b[i]) {
        if (first < 0) first = i;
        last = i;
      }
    if (first < 0) continue;
    x0 = std::min(x0, x + first);
    x1 = std::max(x1, x + last + 1);
    y0 = std::min(y0, row);
    y1 = row + 1;
  }
  if (x0 >= x1) return;  // cannot happen for a dirty rectangle; keep it whole
  x = x0;
  y = y0;
  w = x1 - x0;
  h = y1 - y0;
}

bool TileEncoder::EncodeRectangle(Lane& lane, const uint8_t* pixels, int32_t stride, int32_t x, int32_t y, int32_t w,
                                  int32_t h, bool refinement, ScreenMessage& msg, uint8_t& kind) {
  bool tryPng = false, indexed = false;
  if (settings_.pngAllowed) {
    const uint32_t limit = static_cast<uint32_t>(std::max(0, settings_.pngColourLimit));
    const uint32_t colours = CountColoursImpl<true>(lane, pixels, stride, x, y, w, h, limit);
    tryPng = colours <= limit;
    indexed = colours <= 256;
  }
  ImageEncoder& images = *lane.images;
  if (losslessPass_) tryPng = true;  // whatever the colour count
  msg.clear();
  msg.reserve(kRectHeaderSize);
  AppendRectHeader(msg, kScreenPng, static_cast<uint16_t>(x), static_cast<uint16_t>(y), static_cast<uint16_t>(w),
                   static_cast<uint16_t>(h));
  if (tryPng) {
    const bool encoded = indexed ? images.EncodeIndexedPng(lane.scanlines.data(), lane.palette.data(),
                                                           lane.palette.size(), w, h, msg)
                                 : images.EncodePng(pixels, stride, x, y, w, h, msg);
    if (encoded && msg.size() <= kMaxPngMessage) {
      kind = kScreenPng;
      return true;
    }
    msg.resize(kRectHeaderSize);
  }
  if (losslessPass_) return false;  // another JPEG would gain nothing
  msg[0] = kScreenJpeg;
  // Refinement is what stays on the viewer's screen: full chroma keeps
  // coloured edges and photos sharp.
  if (!images.EncodeJpeg(pixels, stride, x, y, w, h, refinement ? settings_.refineQuality : settings_.jpegQuality,
                         msg, refinement && settings_.refineFullChroma))
    return false;
  kind = kScreenJpeg;
  return true;
}

uint32_t TileEncoder::CountColours(const uint8_t* pixels, int32_t stride, int32_t x, int32_t y, int32_t w, int32_t h,
                                   uint32_t limit) {
  return CountColoursImpl<false>(*lanes_[0], pixels, stride, x, y, w, h, limit);
}

// The count grows exactly when a colour appears for the first time in
// row-major order, so the count at insertion is that colour's palette
// index: the indexed image comes out of the same pass.
template <bool kIndices>
uint32_t TileEncoder::CountColoursImpl(Lane& lane, const uint8_t* pixels, int32_t stride, int32_t x, int32_t y,
                                       int32_t w, int32_t h, uint32_t limit) {
  if (lane.colourStamp.empty()) {
    lane.colourStamp.assign(kColourSlots, 0);
    lane.colourSlot.assign(kColourSlots, 0);
    lane.colourIndex.assign(kColourSlots, 0);
  }
  if (++lane.colourStampNow == 0) {
    std::fill(lane.colourStamp.begin(), lane.colourStamp.end(), 0);
    lane.colourStampNow = 1;
  }
  const uint32_t stamp = lane.colourStampNow;
  uint32_t* stamps = lane.colourStamp.data();
  uint32_t* colours = lane.colourSlot.data();
  uint16_t* indices = lane.colourIndex.data();
  uint8_t* out = nullptr;
  if constexpr (kIndices) {
    lane.scanlines.resize(static_cast<size_t>(w + 1) * static_cast<size_t>(h));
    lane.palette.clear();
    out = lane.scanlines.data();
  }
  uint32_t count = 0;
  for (int32_t row = 0; row < h; ++row) {
    const uint8_t* p = pixels + static_cast<size_t>(y + row) * static_cast<size_t>(stride) + static_cast<size_t>(x) * 4;
    uint32_t first;
    std::memcpy(&first, p, 4);
    uint32_t previous = ~(first & 0xFFFFFFu);
    uint32_t previousSlot = 0;
    if constexpr (kIndices) *out++ = 0;  // PNG filter byte: none
    // One pixel; false once the count is final.
    auto step = [&](uint32_t colour) __attribute__((always_inline)) -> bool {
      colour &= 0xFFFFFFu;
      // A repeat of the previous colour reuses its slot; choosing the slot
      // without a branch keeps text (short, irregular runs) fast.
      // The top bits of the product: its low bits depend only on blue and
      // part of green, so colours differing in red alone would all collide.
      const uint32_t same = 0u - static_cast<uint32_t>(colour == previous);
      uint32_t slot = (previousSlot & same) | (((colour * 0xFFFFF9B1u) >> 20) & ~same);
      if (!(stamps[slot] == stamp && colours[slot] == colour)) [[unlikely]] {
        while (stamps[slot] == stamp && colours[slot] != colour) slot = (slot + 1) & (kColourSlots - 1);
        if (stamps[slot] != stamp) {
          stamps[slot] = stamp;
          colours[slot] = colour;
          indices[slot] = static_cast<uint16_t>(count);
          if (++count > limit) return false;
          if constexpr (kIndices) {
            if (count > 256) return false;  // no palette possible
            lane.palette.push_back(colour | 0xFF000000u);
          }
        }
      }
      previous = colour;
      previousSlot = slot;
      if constexpr (kIndices) *out++ = static_cast<uint8_t>(indices[slot]);
      return true;
    };
    int32_t col = 0;
    // Four pixels at a time: a run of the previous colour (flat areas, the
    // space between text lines) is written without looking anything up.
    constexpr uint64_t kColourBits = 0x00FFFFFF00FFFFFFull;
    for (; col + 4 <= w; col += 4, p += 16) {
      uint64_t a, b;
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + 8, 8);
      const uint64_t run = (static_cast<uint64_t>(previous) << 32) | previous;
      if ((((a ^ run) | (b ^ run)) & kColourBits) == 0) {
        if constexpr (kIndices) {
          std::memset(out, static_cast<int>(indices[previousSlot]), 4);
          out += 4;
        }
        continue;
      }
      if (!step(static_cast<uint32_t>(a)) || !step(static_cast<uint32_t>(a >> 32)) || !step(static_cast<uint32_t>(b)) ||
          !step(static_cast<uint32_t>(b >> 32)))
        return count;
    }
    for (; col < w; ++col, p += 4) {
      uint32_t colour;
      std::memcpy(&colour, p, 4);
      if (!step(colour)) return count;
    }
  }
  return count;
}

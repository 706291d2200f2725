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
constexpr int32_t kBandTiles = 4;
constexpr int32_t kMinScrollTiles = 24;
constexpr int32_t kMinScrollSpan = 6;
constexpr int32_t kMinBandVotes = 8;
// Below this many pixels in a pass, waking the workers costs more than the
// work they would take over.
constexpr int64_t kParallelPixels = 65536;
constexpr int kMaxLanes = 4;
// Rectangles of one frame tried as one: at most this many, within this
// many tiles around them.
constexpr size_t kMergeMaxRects = 8;
constexpr int32_t kMergeMaxTiles = 64;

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

inline uint64_t RowHash(const uint8_t* p, int32_t pixels) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (int32_t i = 0; i < pixels; ++i, p += 4) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    h = (h ^ v) * 0x100000001B3ull;
  }
  return h;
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
  }

  int32_t dirtyCount = 0;
  const size_t tiles = dirty_.size();
  for (size_t i = 0; i < tiles; ++i) {
    refine_[i] = 0;
    if (dirty_[i]) {
      ++dirtyCount;
      changedAt_[i] = now;
    } else if (state_[i] != 0 && settings_.refinement) {
      if (state_[i] != 255) ++state_[i];
      if (state_[i] > settings_.refineAge && now - changedAt_[i] >= settings_.refineStableMs) refine_[i] = 1;
    }
  }

  EmitRectangles(dirty_, false, INT64_MAX, pixels, stride, out);
  if (settings_.refinement && dirtyCount <= settings_.refineDirtyLimit)
    EmitRectangles(refine_, true, settings_.refineBudget, pixels, stride, out);

  fullFrame_ = false;
  lossyTiles_ = static_cast<size_t>(tiles - static_cast<size_t>(std::count(state_.begin(), state_.end(), 0)));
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

bool TileEncoder::DetectScroll(const uint8_t* pixels, int32_t stride, ScreenMessageList& out, int32_t copy[4]) {
  int32_t count = 0, minRow = INT_MAX, maxRow = -1, minCol = INT_MAX, maxCol = -1;
  for (int32_t r = 0; r < tilesY_; ++r) {
    const uint8_t* d = &dirty_[static_cast<size_t>(r) * tilesX_];
    for (int32_t c = 0; c < tilesX_; ++c) {
      if (!d[c]) continue;
      ++count;
      minRow = std::min(minRow, r);
      maxRow = std::max(maxRow, r);
      minCol = std::min(minCol, c);
      maxCol = std::max(maxCol, c);
    }
  }
  if (count < kMinScrollTiles || maxRow - minRow + 1 < kMinScrollSpan || maxCol - minCol + 1 < kMinScrollSpan)
    return false;

  const int32_t y0 = kTile * minRow, y1 = std::min(kTile * (maxRow + 1), height_), rows = y1 - y0;
  const int32_t bands = (maxCol - minCol) / kBandTiles + 1;
  auto bandX0 = [&](int32_t b) { return kTile * (minCol + b * kBandTiles); };
  auto bandX1 = [&](int32_t b) {
    return std::min(kTile * std::min(minCol + b * kBandTiles + kBandTiles, maxCol + 1), width_);
  };

  // Row hashes, band-major: hash[b * rows + i].
  const size_t n = static_cast<size_t>(bands) * static_cast<size_t>(rows);
  curHash_.resize(n);
  prevHash_.resize(n);
  const size_t refStride = static_cast<size_t>(width_) * 4;
  // Chunks of rows write disjoint entries, so they may be hashed in parallel.
  constexpr int32_t kHashRows = 64;
  auto hashRows = [&](size_t chunk, int) {
    const int32_t first = static_cast<int32_t>(chunk) * kHashRows, last = std::min(first + kHashRows, rows);
    for (int32_t i = first; i < last; ++i) {
      const uint8_t* cur = pixels + static_cast<size_t>(y0 + i) * static_cast<size_t>(stride);
      const uint8_t* prev = reference_.get() + static_cast<size_t>(y0 + i) * refStride;
      for (int32_t b = 0; b < bands; ++b) {
        const int32_t x0 = bandX0(b), w = bandX1(b) - x0;
        curHash_[static_cast<size_t>(b) * rows + i] = RowHash(cur + static_cast<size_t>(x0) * 4, w);
        prevHash_[static_cast<size_t>(b) * rows + i] = RowHash(prev + static_cast<size_t>(x0) * 4, w);
      }
    }
  };
  const size_t chunks = static_cast<size_t>((rows + kHashRows - 1) / kHashRows);
  const int64_t area = static_cast<int64_t>(rows) * (bandX1(bands - 1) - bandX0(0));
  if (chunks > 1 && area >= kParallelPixels && Lanes() > 1)
    pool_->Run(chunks, hashRows);
  else
    for (size_t k = 0; k < chunks; ++k) hashRows(k, 0);

  // Votes, indexed by shift + rows; entries are zeroed again after use.
  votes_.assign(static_cast<size_t>(2 * rows + 1), 0);
  std::vector<int32_t> bandShift(static_cast<size_t>(bands), 0), bandVotes(static_cast<size_t>(bands), 0);
  for (int32_t b = 0; b < bands; ++b) {
    const uint64_t* cur = &curHash_[static_cast<size_t>(b) * rows];
    const uint64_t* prev = &prevHash_[static_cast<size_t>(b) * rows];
    sortedPrev_.resize(static_cast<size_t>(rows));
    for (int32_t i = 0; i < rows; ++i) sortedPrev_[static_cast<size_t>(i)] = {prev[i], i};
    std::sort(sortedPrev_.begin(), sortedPrev_.end());
    touched_.clear();
    for (int32_t i = 0; i < rows; ++i) {
      if (cur[i] == prev[i]) continue;
      auto range = std::equal_range(sortedPrev_.begin(), sortedPrev_.end(), std::pair<uint64_t, int32_t>{cur[i], INT_MIN},
                                    [](const auto& l, const auto& r) { return l.first < r.first; });
      const auto hits = range.second - range.first;
      if (hits < 1 || hits > 4) continue;
      for (auto it = range.first; it != range.second; ++it) {
        int32_t& v = votes_[static_cast<size_t>(it->second - i + rows)];
        if (v == 0) touched_.push_back(it->second - i);
        ++v;
      }
    }
    for (int32_t s : touched_) {
      int32_t& v = votes_[static_cast<size_t>(s + rows)];
      if (s != 0 && v > bandVotes[static_cast<size_t>(b)]) {
        bandVotes[static_cast<size_t>(b)] = v;
        bandShift[static_cast<size_t>(b)] = s;
      }
      v = 0;
    }
  }

  touched_.clear();
  for (int32_t b = 0; b < bands; ++b) {
    if (bandVotes[static_cast<size_t>(b)] < kMinBandVotes) continue;
    int32_t& v = votes_[static_cast<size_t>(bandShift[static_cast<size_t>(b)] + rows)];
    if (v == 0) touched_.push_back(bandShift[static_cast<size_t>(b)]);
    v += bandVotes[static_cast<size_t>(b)];
  }
  int32_t shift = 0, best = 0;
  for (int32_t s : touched_) {
    int32_t& v = votes_[static_cast<size_t>(s + rows)];
    if (v > best) {
      best = v;
      shift = s;
    }
    v = 0;
  }
  if (best == 0 || std::abs(shift) >= rows - 16) return false;

  auto agrees = [&](int32_t b) {
    const uint64_t* cur = &curHash_[static_cast<size_t>(b) * rows];
    const uint64_t* prev = &prevHash_[static_cast<size_t>(b) * rows];
    const int32_t lo = std::max(-shift, 0), hi = std::min(rows - shift, rows);
    int32_t same = 0;
    for (int32_t i = lo; i < hi; ++i) same += cur[i] == prev[i + shift];
    return 10 * same >= 6 * (hi - lo);
  };
  int32_t runFirst = -1, runLast = -1;
  {
    int32_t start = -1;
    bool qualified = false;
    for (int32_t b = 0; b <= bands; ++b) {
      const bool ok = b < bands && agrees(b);
      if (ok) {
        if (start < 0) {
          start = b;
          qualified = false;
        }
        if (bandShift[static_cast<size_t>(b)] == shift && bandVotes[static_cast<size_t>(b)] >= kMinBandVotes)
          qualified = true;
      } else if (start >= 0) {
        if (qualified && (runFirst < 0 || b - start > runLast - runFirst + 1)) {
          runFirst = start;
          runLast = b - 1;
        }
        start = -1;
      }
    }
  }
  if (runFirst < 0) return false;
  const int32_t cx = bandX0(runFirst), cw = bandX1(runLast) - cx;
  if (cw < 96) return false;

  const int32_t dstY0 = std::max(y0, y0 - shift), dstY1 = std::min(y1, y1 - shift), h = dstY1 - dstY0;
  if (h < 32) return false;
  const int32_t srcY = dstY0 + shift;

  int32_t matches = 0;
  for (int32_t k = 0; k < h; ++k) {
    bool all = true;
    for (int32_t b = runFirst; b <= runLast && all; ++b)
      all = curHash_[static_cast<size_t>(b) * rows + (dstY0 - y0 + k)] ==
            prevHash_[static_cast<size_t>(b) * rows + (dstY0 - y0 + shift + k)];
    matches += all;
  }
  if (10 * matches < 6 * h) return false;

  out.push_back(CopyMessage(static_cast<uint16_t>(cx), static_cast<uint16_t>(srcY), static_cast<uint16_t>(cw),
                            static_cast<uint16_t>(h), static_cast<uint16_t>(cx), static_cast<uint16_t>(dstY0)));
  ApplyCopy(cx, dstY0, cw, h, shift);
  copy[0] = cx;
  copy[1] = dstY0;
  copy[2] = cx + cw;
  copy[3] = dstY0 + h;
  ++stats_.scrollCopies;
  return true;
}

void TileEncoder::ApplyCopy(int32_t x, int32_t dstY, int32_t w, int32_t h, int32_t shift) {
  const size_t rowBytes = static_cast<size_t>(width_) * 4;
  const size_t n = static_cast<size_t>(w) * 4;
  uint8_t* base = reference_.get() + static_cast<size_t>(x) * 4;
  auto move = [&](int32_t k) {
    std::memmove(base + static_cast<size_t>(dstY + k) * rowBytes, base + static_cast<size_t>(dstY + k + shift) * rowBytes,
                 n);
  };
  if (shift > 0) {
    for (int32_t k = 0; k < h; ++k) move(k);
  } else {
    for (int32_t k = h - 1; k >= 0; --k) move(k);
  }

  stateCopy_ = state_;
  for (int32_t tr = dstY / kTile; tr <= (dstY + h - 1) / kTile; ++tr) {
    const int32_t s = kTile * tr + shift;
    const int32_t lo = std::max(s / kTile, 0), hi = std::min((s + kTile - 1) / kTile, tilesY_ - 1);
    for (int32_t tc = x / kTile; tc <= (x + w - 1) / kTile; ++tc) {
      const size_t i = static_cast<size_t>(tr) * tilesX_ + tc;
      if (stateCopy_[i] != 0) continue;
      for (int32_t sr = lo; sr <= hi; ++sr) {
        if (stateCopy_[static_cast<size_t>(sr) * tilesX_ + tc] != 0) {
          state_[i] = 1;
          break;
        }
      }
    }
  }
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
    if (!job.ok) continue;
    out.push_back(std::move(job.msg));
    const uint8_t st = (job.kind == kScreenJpeg && !refinement) ? 1 : 0;
    for (int32_t rr = job.r; rr < job.rowEnd; ++rr)
      std::memset(&state_[static_cast<size_t>(rr) * tilesX_ + job.c], st, static_cast<size_t>(job.end - job.c));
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
  size_t separate = 0;
  bool allJpeg = true;
  for (const RectJob& j : jobs_) {
    if (!j.ok) return;
    box.r = std::min(box.r, j.r);
    box.c = std::min(box.c, j.c);
    box.end = std::max(box.end, j.end);
    box.rowEnd = std::max(box.rowEnd, j.rowEnd);
    separate += j.msg.size();
    allJpeg = allJpeg && j.kind == kScreenJpeg;
  }
  const int32_t bw = box.end - box.c, bh = box.rowEnd - box.r;
  if (bw > span || bh > span || bw * bh > kMergeMaxTiles) return;
  EncodeJob(*lanes_[0], box, false, pixels, stride);
  // Lossless content stays lossless.
  if (!box.ok || box.msg.size() >= separate || (box.kind == kScreenJpeg && !allJpeg)) return;
  jobs_.clear();
  jobs_.push_back(std::move(box));
}

void TileEncoder::EncodeJob(Lane& lane, RectJob& job, bool refinement, const uint8_t* pixels, int32_t stride) {
  const int32_t x = kTile * job.c, y = kTile * job.r;
  const int32_t w = std::min(kTile * job.end, width_) - x, h = std::min(kTile * job.rowEnd, height_) - y;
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
  msg[0] = kScreenJpeg;
  if (!images.EncodeJpeg(pixels, stride, x, y, w, h, refinement ? settings_.refineQuality : settings_.jpegQuality,
                         msg))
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

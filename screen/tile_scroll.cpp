// The tile encoder's scroll detection: a region that moved up or down since
// the reference is sent as one copy, and the reference and tile states
// follow it.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "screen/screen_messages.h"
#include "screen/tile_encoder.h"
#include "screen/worker_pool.h"

namespace {

// Units differ here: bands and spans are in tiles, votes are in pixel rows. With 16-pixel tiles a
// band is 64 pixels wide, and the changed area must span at least 96 pixels both ways.
constexpr int32_t kBandTiles = 4;
constexpr int32_t kMinScrollTiles = 24;
constexpr int32_t kMinScrollSpan = 6;
constexpr int32_t kMinBandVotes = 8;

// FNV-1a taken over whole 32-bit pixels instead of bytes. The fourth byte of a pixel counts too,
// so rows differing only there hash differently.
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

// Works on the bounding box of the dirty tiles: hashes its rows in vertical bands, lets the bands
// vote for a shift, then checks that shift before sending it. A shift is the reference row minus
// the current row, so content that was at row 100 and is now at row 60 gives 40, and positive
// means moved up. On false, nothing has been sent and the reference is unchanged.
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
  if (MovedSideways(pixels, stride, kTile * minRow, std::min(kTile * (maxRow + 1), height_), kTile * minCol,
                    std::min(kTile * (maxCol + 1), width_))) {
    ++stats_.sidewaysSkips;
    return false;
  }

  const int32_t y0 = kTile * minRow, y1 = std::min(kTile * (maxRow + 1), height_), rows = y1 - y0;
  // Dirty columns 2 to 11 give 9 / 4 + 1 = 3 bands: columns 2-5, 6-9 and the narrower 10-11.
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
  // Rounded up, so 200 rows make 4 chunks, the last holding 8 rows.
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
      // A row that still matches in place is no evidence of movement.
      if (cur[i] == prev[i]) continue;
      auto range = std::equal_range(sortedPrev_.begin(), sortedPrev_.end(), std::pair<uint64_t, int32_t>{cur[i], INT_MIN},
                                    [](const auto& l, const auto& r) { return l.first < r.first; });
      const auto hits = range.second - range.first;
      // A hash found on many reference rows, such as a blank line, would vote for many unrelated
      // shifts.
      if (hits < 1 || hits > 4) continue;
      for (auto it = range.first; it != range.second; ++it) {
        int32_t& v = votes_[static_cast<size_t>(it->second - i + rows)];
        if (v == 0) touched_.push_back(it->second - i);
        ++v;
      }
    }
    // touched_ lists the entries this band raised, so zeroing those alone readies the table for
    // the next band.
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
  // Bands that chose the same shift add up their votes: two bands with 30 and 25 votes for one
  // shift beat a single band with 40 for another.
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
  // More than 16 rows must remain where the shifted box overlaps itself.
  if (best == 0 || std::abs(shift) >= rows - 16) return false;

  // Unlike the vote, this counts blank and repeated rows as well. For 200 rows and a shift of 40,
  // rows 0 to 159 have a source inside the box, and at least 96 of them must match.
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
    // Runs one step past the last band so that a run reaching the right edge is closed too. The
    // longest qualified run wins, the leftmost on a tie.
    for (int32_t b = 0; b <= bands; ++b) {
      const bool ok = b < bands && agrees(b);
      if (ok) {
        if (start < 0) {
          start = b;
          qualified = false;
        }
        // A plain background agrees with nearly any shift, so a run counts only if at least one of
        // its bands voted for this shift itself.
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

  // Clipped so that source and destination both stay within the box. For rows 0 to 200, a shift of
  // 40 copies 40-200 to 0-160, and a shift of -40 copies 0-160 to 40-200.
  const int32_t dstY0 = std::max(y0, y0 - shift), dstY1 = std::min(y1, y1 - shift), h = dstY1 - dstY0;
  if (h < 32) return false;
  const int32_t srcY = dstY0 + shift;

  // Each band may have passed on different rows, so the 60 percent is asked again of rows that
  // match across the full width of the run.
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
  // The reference must make the same move as the viewer. Rows that did not match now hold the
  // moved pixels, not the frame's, so they still differ from the frame.
  ApplyCopy(cx, dstY0, cw, h, shift);
  copy[0] = cx;
  copy[1] = dstY0;
  copy[2] = cx + cw;
  copy[3] = dstY0 + h;
  ++stats_.scrollCopies;
  return true;
}

// A window dragged sideways changes many rows, none of which moved up or
// down: each is its own previous row shifted left or right. A few sampled
// rows show that for a fraction of what the row hashing would cost.
bool TileEncoder::MovedSideways(const uint8_t* pixels, int32_t stride, int32_t y0, int32_t y1, int32_t x0,
                                int32_t x1) const {
  constexpr int32_t kSegment = 32, kMaxShift = 64, kSamples = 8, kAgree = 5;
  const int32_t cx = (x0 + x1) / 2 - kSegment / 2;
  // The search reads up to 64 pixels to either side of the segment, which must stay inside the
  // row.
  if (cx - kMaxShift < 0 || cx + kSegment + kMaxShift > width_) return false;
  const size_t rowBytes = static_cast<size_t>(width_) * 4;
  const size_t n = kSegment * 4;
  int32_t votes[2 * kMaxShift + 1] = {};
  int32_t sampled = 0;
  for (int32_t k = 0; k < kSamples; ++k) {
    // Takes the middle of eight equal slices: for rows 0 to 160 these are 10, 30 and so on up to
    // 150.
    const int32_t y = y0 + (y1 - y0) * (2 * k + 1) / (2 * kSamples);
    const uint8_t* cur = pixels + static_cast<size_t>(y) * static_cast<size_t>(stride) + static_cast<size_t>(cx) * 4;
    const uint8_t* prev = reference_.get() + static_cast<size_t>(y) * rowBytes + static_cast<size_t>(cx) * 4;
    if (std::memcmp(cur, prev, n) == 0) continue;
    // A flat segment matches anywhere and tells nothing.
    uint32_t first;
    std::memcpy(&first, cur, 4);
    bool flat = true;
    for (int32_t i = 1; i < kSegment && flat; ++i) flat = std::memcmp(cur + 4 * i, &first, 4) == 0;
    if (flat) continue;
    ++sampled;
    for (int32_t dx = -kMaxShift; dx <= kMaxShift; ++dx) {
      // A match at dx means the content moved right by dx pixels, or left when negative. Each row
      // votes once, for the first match from the left end of the range.
      if (dx != 0 && std::memcmp(cur, prev - static_cast<ptrdiff_t>(dx) * 4, n) == 0) {
        ++votes[dx + kMaxShift];
        break;
      }
    }
  }
  if (sampled < kAgree) return false;
  // Five rows must agree on the same shift; five matches at different shifts do not count.
  return *std::max_element(std::begin(votes), std::end(votes)) >= kAgree;
}

// Moves rows dstY + shift onwards to dstY within the reference, then carries the lossy marks
// along. Both row ranges must lie inside the frame.
void TileEncoder::ApplyCopy(int32_t x, int32_t dstY, int32_t w, int32_t h, int32_t shift) {
  const size_t rowBytes = static_cast<size_t>(width_) * 4;
  const size_t n = static_cast<size_t>(w) * 4;
  uint8_t* base = reference_.get() + static_cast<size_t>(x) * 4;
  auto move = [&](int32_t k) {
    std::memmove(base + static_cast<size_t>(dstY + k) * rowBytes, base + static_cast<size_t>(dstY + k + shift) * rowBytes,
                 n);
  };
  // Source and destination may overlap, so rows go in the order that reads each one before it is
  // overwritten: top down when the source lies below, bottom up when it lies above.
  if (shift > 0) {
    for (int32_t k = 0; k < h; ++k) move(k);
  } else {
    for (int32_t k = h - 1; k >= 0; --k) move(k);
  }

  // Marks are read from these copies, because a tile updated early in the loop may be the source
  // of a later one.
  stateCopy_ = state_;
  refinedCopy_ = refined_;
  for (int32_t tr = dstY / kTile; tr <= (dstY + h - 1) / kTile; ++tr) {
    const int32_t s = kTile * tr + shift;
    // A destination tile can draw on two source tiles. With a shift of 40, tile row 2 starts at
    // source row 72 and takes from tile rows 4 and 5; with a shift of 32 it takes from row 4
    // alone.
    const int32_t lo = std::max(s / kTile, 0), hi = std::min((s + kTile - 1) / kTile, tilesY_ - 1);
    for (int32_t tc = x / kTile; tc <= (x + w - 1) / kTile; ++tc) {
      const size_t i = static_cast<size_t>(tr) * tilesX_ + tc;
      // Pixels from refined tiles are as lossy as their source.
      for (int32_t sr = lo; sr <= hi && !refined_[i]; ++sr)
        refined_[i] = refinedCopy_[static_cast<size_t>(sr) * tilesX_ + tc];
      // A tile that is already lossy keeps its state, and marks are not cleared here, since a
      // partly covered tile still holds some of its old pixels.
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

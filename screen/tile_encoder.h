#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class ImageEncoder;
class WorkerPool;
struct CaptureChanges;

using ScreenMessage = std::vector<uint8_t>;
using ScreenMessageList = std::vector<ScreenMessage>;

struct EncoderSettings {
  bool scrollDetection = true;
  bool pngAllowed = true;
  bool refinement = true;
  int32_t pngColourLimit = 256;
  float jpegQuality = 0.5f;
  float refineQuality = 0.8f;
  int32_t refineAge = 3;
  int32_t refineBudget = 256;
  int32_t refineDirtyLimit = 64;
  int32_t rectangleLimit = 256;  // pixels per side of a merged rectangle
  // A lossy tile is refined only once it has also stayed unchanged this
  // long (by the times given to EncodeFrame), so that moving content does
  // not pay for re-sends the next move overwrites.
  uint32_t refineStableMs = 0;
  // Try the few small rectangles of a frame as one and keep it when smaller.
  bool mergeSmall = true;
  // Cut small rectangles down to the pixels that changed, where the viewer
  // holds the rest of their tiles exactly.
  bool shrinkSmall = true;
  // Refinement JPEGs without chroma subsampling (4:4:4).
  bool refineFullChroma = true;
  // Refined tiles that then stay unchanged this long, in a frame where
  // nothing changed, are sent once more losslessly (0: never). What stays
  // on the screen ends exact, as a still picture deserves.
  uint32_t losslessAfterMs = 0;
  // Threads that encode the rectangles of a large change, the caller
  // included; 0: one per available core, at most 4. Read once, when the
  // first large change is encoded.
  int32_t threads = 0;
};

struct EncoderStats {
  uint64_t bytes = 0;
  uint32_t messages = 0;
  uint32_t pngRects = 0;
  uint32_t jpegRects = 0;
  uint32_t refinedRects = 0;
  uint32_t scrollCopies = 0;
  uint32_t framesChecked = 0;
  uint32_t sidewaysSkips = 0;  // scroll detection skipped for a sideways move
};

// Turns captured frames into screen messages (rectangles, copies) against a
// reference of what the viewer shows. Used by one thread; the rectangles of
// a large change are encoded on a few worker threads and emitted in the
// same order as when encoded one after another.
class TileEncoder {
 public:
  static constexpr int32_t kTile = 16;
  static constexpr size_t kMaxPngMessage = 245760;

  TileEncoder(ImageEncoder& images, const EncoderSettings& settings = {});
  ~TileEncoder();
  TileEncoder(const TileEncoder&) = delete;
  TileEncoder& operator=(const TileEncoder&) = delete;

  // Appends this frame's messages; true when at least one was appended.
  // changes, when given and not full, names the only parts of the frame
  // that may differ from the previous one: no other tile is compared.
  // nowMs is a monotonic time for refineStableMs.
  bool EncodeFrame(const uint8_t* pixels, int32_t width, int32_t height, int32_t stride, ScreenMessageList& out,
                   const CaptureChanges* changes = nullptr, uint64_t nowMs = 0);
  // The next frame is sent whole.
  void Reset() { width_ = 0; }
  bool FullFramePending() const { return width_ == 0; }
  // Lossy tiles wait for refinement: frames without changes still matter.
  bool RefinementPending() const { return settings_.refinement && lossyTiles_ > 0; }

  EncoderSettings& Settings() { return settings_; }
  const EncoderStats& Stats() const { return stats_; }

  // Distinct 24-bit colours in a rectangle, stopping once above limit.
  uint32_t CountColours(const uint8_t* pixels, int32_t stride, int32_t x, int32_t y, int32_t w, int32_t h,
                        uint32_t limit);

  // What the viewer is believed to show (stride width * 4), and the
  // per-tile lossy ages; for inspection.
  const uint8_t* Reference() const { return reference_.get(); }
  const std::vector<uint8_t>& TileStates() const { return state_; }
  int32_t TilesX() const { return tilesX_; }
  int32_t TilesY() const { return tilesY_; }

 private:
  // Below this many pixels in a pass, waking the workers costs more than the
  // work they would take over.
  static constexpr int64_t kParallelPixels = 65536;
  // Only tiles flagged in hint (all when null).
  uint32_t CompareTiles(const uint8_t* pixels, int32_t stride, const uint8_t* hint);
  void HintRect(int32_t x0, int32_t y0, int32_t x1, int32_t y1);
  // The copy's destination rectangle on success.
  bool DetectScroll(const uint8_t* pixels, int32_t stride, ScreenMessageList& out, int32_t copy[4]);
  bool MovedSideways(const uint8_t* pixels, int32_t stride, int32_t y0, int32_t y1, int32_t x0, int32_t x1) const;
  void ApplyCopy(int32_t x, int32_t dstY, int32_t w, int32_t h, int32_t shift);
  // Per-thread scratch: an image encoder and the colour table.
  struct Lane;
  struct RectJob {
    int32_t r, c, end, rowEnd;
    ScreenMessage msg;
    uint8_t kind;
    bool ok;
  };
  void EmitRectangles(std::vector<uint8_t>& flags, bool refinement, int64_t budget, const uint8_t* pixels,
                      int32_t stride, ScreenMessageList& out);
  void MergeSmallJobs(int32_t span, const uint8_t* pixels, int32_t stride);
  // exact: the pixel rectangle to send (x0, y0, x1, y1) instead of the job's tiles.
  void EncodeJob(Lane& lane, RectJob& job, bool refinement, const uint8_t* pixels, int32_t stride,
                 const int32_t* exact = nullptr);
  void ShrinkToChange(const RectJob& job, const uint8_t* pixels, int32_t stride, int32_t& x, int32_t& y, int32_t& w,
                      int32_t& h) const;
  bool EncodeRectangle(Lane& lane, const uint8_t* pixels, int32_t stride, int32_t x, int32_t y, int32_t w, int32_t h,
                       bool refinement, ScreenMessage& msg, uint8_t& kind);
  // Lanes available for a batch: 1 unless the worker threads are running.
  int Lanes();

  ImageEncoder& images_;
  EncoderSettings settings_;
  EncoderStats stats_;
  int32_t width_ = 0, height_ = 0, tilesX_ = 0, tilesY_ = 0;
  // Left uninitialised on a new size: the full frame that follows writes
  // every pixel (sent pixels, or zeros where a rectangle failed).
  std::unique_ptr<uint8_t[]> reference_;
  size_t referenceSize_ = 0;
  bool fullFrame_ = false;
  std::vector<uint8_t> state_, dirty_, refine_, stateCopy_, hint_;
  std::vector<uint32_t> changedAt_;  // per tile, ms (wrapping) of its last change
  // Refined (lossy at the refine quality) tiles awaiting the lossless pass.
  std::vector<uint8_t> refined_, lossless_, refinedCopy_;
  size_t lossyTiles_ = 0;
  uint32_t now_ = 0;
  bool losslessPass_ = false;

  template <bool kIndices>
  static uint32_t CountColoursImpl(Lane& lane, const uint8_t* pixels, int32_t stride, int32_t x, int32_t y, int32_t w,
                                   int32_t h, uint32_t limit);

  std::vector<std::unique_ptr<Lane>> lanes_;  // lane 0 runs on the calling thread
  std::unique_ptr<WorkerPool> pool_;
  bool poolTried_ = false;
  std::vector<RectJob> jobs_;

  // Scroll detection scratch, kept between frames.
  std::vector<uint64_t> curHash_, prevHash_;
  std::vector<std::pair<uint64_t, int32_t>> sortedPrev_;
  std::vector<int32_t> votes_;
  std::vector<int32_t> touched_;
};

// The display frames a clip served last, kept as they went out, so that a request a little
// behind the decoder is served again without a seek. A frame served is kept as the host's
// frame itself (a reference, no copy); a frame the decoder passed on the way to one is kept
// as a copy made before the overlay and the hint stamp.
//
// Hosts that prefetch on several threads ask frames slightly out of order, within a window
// of twice their threads. Each frame the decoder passes on its way to a request is kept too,
// so a request inside the window finds its frame here, and a request a little ahead decodes
// on. The frames kept are bounded by memory: kBudgetBytes, but never fewer than kMinFrames.
//
// Host thread only (GetFrame).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/avisynth/avisynth_interface.h"
#include "source/clip_picture.h"

class IScriptEnvironment;

class ServedFrames {
 public:
  // Eight prefetch threads ask up to sixteen frames apart: the frame served and sixteen
  // around it. Requests this far ahead decode on, so it is never below the nine frames a
  // request decoded on before frames were kept.
  static constexpr size_t kMinFrames = 2 * 8 + 1;
  // Seventeen 1080p frames in planar 4:2:0; smaller pictures get more frames, up to kMaxFrames.
  static constexpr size_t kBudgetBytes = kMinFrames * 1920 * 1080 * 3 / 2;
  static constexpr size_t kMaxFrames = 64;

  ServedFrames(int32_t width, int32_t height);
  ~ServedFrames();
  ServedFrames(const ServedFrames&) = delete;
  ServedFrames& operator=(const ServedFrames&) = delete;

  // Frames kept at most.
  size_t Capacity() const { return capacity_; }
  // Keeps a copy of display frame `n`, in place of the frame kept longest.
  void Keep(IScriptEnvironment* env, int32_t n, const YV12Picture& picture);
  // Keeps the host's frame served as display frame `n`, in place of the frame kept longest.
  void KeepServed(int32_t n, const PVideoFrame& frame);
  // The kept copy of display frame `n`, or null.
  const YV12Picture* Find(int32_t n) const;
  // The host's frame kept for display frame `n`, or null.
  const PVideoFrame* FindServed(int32_t n) const;

 private:
  struct Kept {
    int32_t n = -1;
    YV12Picture* picture = nullptr;  // a copy, or null
    PVideoFrame served;              // the host's frame, or empty
  };
  // The slot for display frame `n`: a new one while the ring grows, else the one kept longest.
  Kept* Slot(int32_t n);
  const int32_t width_, height_;
  size_t capacity_;
  std::vector<Kept> kept_;  // a ring: `next_` is the slot kept longest
  size_t next_ = 0;
};

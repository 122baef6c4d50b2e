/*
 * Keeps recently served display frames in a ring sized from a memory budget. Slot reuses the slot
 * kept longest, Keep stores a copy in it, and KeepServed stores the host's frame instead. Find
 * returns only copies; FindServed returns only host frames.
 */
#include "source/served_frames.h"

#include <algorithm>

#include "source/picture_copy.h"

ServedFrames::ServedFrames(int32_t width, int32_t height) : width_(width), height_(height) {
  // max(...,1) keeps zero sizes from dividing by zero. At 1920x1080 a frame is 3,110,400 bytes,
  // giving 17 frames. At 720x480 it is 518,400 bytes, giving 102, which is clamped to 64.
  const size_t frameBytes = size_t(std::max(width, 1)) * size_t(std::max(height, 1)) * 3 / 2;
  capacity_ = std::clamp(kBudgetBytes / frameBytes, kMinFrames, kMaxFrames);
}

ServedFrames::~ServedFrames() {
  for (Kept& kept : kept_) FreeYV12Picture(kept.picture);
}

ServedFrames::Kept* ServedFrames::Slot(int32_t n) {
  // Clears any older entry for `n`, so a lookup never finds two.
  for (Kept& kept : kept_)
    if (kept.n == n) kept.n = -1;  // the newer frame replaces it
  if (kept_.size() < capacity_) {
    kept_.emplace_back();
    next_ = kept_.size() - 1;
  }
  Kept* slot = &kept_[next_];
  next_ = (next_ + 1) % capacity_;
  // While the ring grows, next_ lands past the end and wraps to slot 0, the oldest. Once the ring
  // is full, the modulo alone walks the ring.
  if (next_ >= kept_.size()) next_ = 0;
  slot->n = -1;
  return slot;
}

void ServedFrames::Keep(IScriptEnvironment* env, int32_t n, const YV12Picture& picture) {
  Kept* slot = Slot(n);
  // The host frame is released before the slot takes a copy, so Find, which skips slots holding a
  // host frame, can see it.
  slot->served = PVideoFrame();
  if (!slot->picture) slot->picture = AllocYV12Picture(height_, width_);
  // The slot keeps n = -1, so neither lookup finds it.
  if (!slot->picture) return;  // out of memory: the frame is decoded again when asked
  CopyPicture(env, PictureCopy::Whole, picture, *slot->picture, picture);
  slot->n = n;
}

void ServedFrames::KeepServed(int32_t n, const PVideoFrame& frame) {
  Kept* slot = Slot(n);
  FreeYV12Picture(slot->picture);  // the host's frame takes the copy's room
  slot->picture = nullptr;
  slot->served = frame;
  slot->n = n;
}

const YV12Picture* ServedFrames::Find(int32_t n) const {
  for (const Kept& kept : kept_)
    if (kept.n == n && kept.picture && !kept.served) return kept.picture;
  return nullptr;
}

const PVideoFrame* ServedFrames::FindServed(int32_t n) const {
  for (const Kept& kept : kept_)
    if (kept.n == n && kept.served) return &kept.served;
  return nullptr;
}

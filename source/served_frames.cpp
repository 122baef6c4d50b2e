#include "source/served_frames.h"

#include <algorithm>

#include "source/picture_copy.h"

ServedFrames::ServedFrames(int32_t width, int32_t height) : width_(width), height_(height) {
  const size_t frameBytes = size_t(std::max(width, 1)) * size_t(std::max(height, 1)) * 3 / 2;
  capacity_ = std::clamp(kBudgetBytes / frameBytes, kMinFrames, kMaxFrames);
}

ServedFrames::~ServedFrames() {
  for (Kept& kept : kept_) FreeYV12Picture(kept.picture);
}

void ServedFrames::Keep(IScriptEnvironment* env, int32_t n, const YV12Picture& picture) {
  for (Kept& kept : kept_)
    if (kept.n == n) kept.n = -1;  // the newer copy replaces it
  if (kept_.size() < capacity_) {
    YV12Picture* copy = AllocYV12Picture(height_, width_);
    if (!copy) return;  // out of memory: the frame is decoded again when asked
    kept_.push_back({-1, copy});
    next_ = kept_.size() - 1;
  }
  Kept& slot = kept_[next_];
  next_ = (next_ + 1) % capacity_;
  if (next_ >= kept_.size()) next_ = 0;
  CopyPicture(env, PictureCopy::Whole, picture, *slot.picture, picture);
  slot.n = n;
}

const YV12Picture* ServedFrames::Find(int32_t n) const {
  for (const Kept& kept : kept_)
    if (kept.n == n) return kept.picture;
  return nullptr;
}

// Which GOPs of a clip met damage, and how a run that reaches them decodes.
//
// A damaged picture is concealed from the pictures the decoder holds. A request that reaches a
// GOP known to be damaged therefore starts decoding at the GOP before the first damaged GOP in
// its reach (earlier while that GOP is damaged too, within kMaxGopsBack), as a pass in order
// would have come to it, whatever was asked before.
//
// MPEG-2 slice threads conceal a damaged picture differently from run to run: a run on the
// threads that meets damage decodes again on one thread, and once the run has left the damage
// behind (kCleanGopsBehind GOPs without damage) the next request seeks back to the threads.
// The engine's H.264 frame threads give a damaged picture the same way every time, so H.264
// stays on them.
//
// Host thread only (GetFrame).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class DamageRuns {
 public:
  // GOPs a run starts at most before the GOP ahead of the damage. Each costs a GOP's decode,
  // on one thread for MPEG-2, and a request that finds a GOP damaged while it decodes starts
  // again further back: in a stretch of damaged GOPs (a capture losing packets throughout)
  // the damaged pictures are concealed from the GOP before the stretch's last ones instead.
  static constexpr int32_t kMaxGopsBack = 1;
  // GOPs without known damage at and before a target that let a one-thread run hand over to
  // the threads: the target's GOP and the one before it, where a seek to it may start.
  static constexpr int32_t kCleanGopsBehind = 2;

  struct Plan {
    int32_t startGop = 0;
    bool oneThread = false;
    bool operator==(const Plan&) const = default;
  };

  // `threadsConcealAlike`: the codec's threads give a damaged picture the same way every run.
  DamageRuns(int32_t gopCount, bool threadsConcealAlike)
      : damaged_(size_t(gopCount > 0 ? gopCount : 0), false), threadsConcealAlike_(threadsConcealAlike) {}

  // Whether a run on the threads that meets damage must decode again on one thread.
  bool OneThreadForDamage() const { return !threadsConcealAlike_; }

  // Damage met in a picture of `gop`.
  void Mark(int32_t gop);
  bool Known(int32_t gop) const { return gop >= 0 && size_t(gop) < damaged_.size() && damaged_[size_t(gop)]; }

  // The run for a target in `targetGop` whose codec's rule starts decoding at `baseGop`.
  Plan PlanFor(int32_t baseGop, int32_t targetGop) const;
  // Whether a target in `targetGop` lies clear of every damage known.
  bool ClearOf(int32_t targetGop) const;

 private:
  std::vector<bool> damaged_;
  bool threadsConcealAlike_;
};

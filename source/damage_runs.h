// Which GOPs of a clip met damage, and how a run that reaches them decodes.
//
// libavcodec's threads decode an intact picture exactly as one thread does, but conceal a
// damaged one differently from run to run, from whatever the other threads held. So a run
// decodes on the threads until a picture comes out damaged; the clip then marks the picture's
// GOP and decodes again on one thread, from the start of the GOP before the first damaged GOP
// in the run's reach (earlier while that GOP is damaged too, within kMaxGopsBack), so that a
// damaged picture is concealed from the same pictures whatever was asked before it. Once the
// run has left the damage behind (kCleanGopsBehind GOPs without damage), the next request
// seeks back to the threads.
//
// Host thread only (GetFrame).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class DamageRuns {
 public:
  // GOPs a one-thread run starts at most before the GOP ahead of the damage: each takes a
  // GOP's decode on one thread, so a long stretch of damaged GOPs is concealed from the
  // last of them instead.
  static constexpr int32_t kMaxGopsBack = 3;
  // GOPs without known damage at and before a target that let a one-thread run hand over to
  // the threads: the target's GOP, and the two a seek may start in before it (an open GOP's
  // step back, and the GOP that step lands in).
  static constexpr int32_t kCleanGopsBehind = 3;

  struct Plan {
    int32_t startGop = 0;
    bool oneThread = false;
    bool operator==(const Plan&) const = default;
  };

  explicit DamageRuns(int32_t gopCount) : damaged_(size_t(gopCount > 0 ? gopCount : 0), false) {}

  // Damage met in a picture of `gop`.
  void Mark(int32_t gop);
  bool Known(int32_t gop) const { return gop >= 0 && size_t(gop) < damaged_.size() && damaged_[size_t(gop)]; }

  // The run for a target in `targetGop` whose codec's rule starts decoding at `baseGop`.
  Plan PlanFor(int32_t baseGop, int32_t targetGop) const;
  // Whether a target in `targetGop` lies clear of every damage known.
  bool ClearOf(int32_t targetGop) const;

 private:
  std::vector<bool> damaged_;
};

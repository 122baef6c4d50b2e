/*
 * Records damaged GOPs and turns those marks into a decode plan: where a run starts and whether it
 * needs one thread.
 */
#include "source/damage_runs.h"

#include <algorithm>

void DamageRuns::Mark(int32_t gop) {
  if (gop >= 0 && size_t(gop) < damaged_.size()) damaged_[size_t(gop)] = true;
}

DamageRuns::Plan DamageRuns::PlanFor(int32_t baseGop, int32_t targetGop) const {
  int32_t first = -1;
  for (int32_t g = std::max(baseGop, 0); g <= targetGop && first < 0; ++g)
    if (Known(g)) first = g;
  if (first < 0) return {baseGop, false};
  // The GOP before the damage holds the references its concealment draws on.
  int32_t start = std::max(first - 1, 0);
  while (start > 0 && Known(start) && first - 1 - start < kMaxGopsBack) --start;
  // With base 4, target 6 and damage only in GOP 5: first is 5, start is 4, so the plan keeps
  // start 4.
  return {std::min(start, baseGop), OneThreadForDamage()};
}

bool DamageRuns::ClearOf(int32_t targetGop) const {
  for (int32_t g = targetGop; g > targetGop - kCleanGopsBehind && g >= 0; --g)
    if (Known(g)) return false;
  return true;
}

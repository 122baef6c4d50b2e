// Where a run starts and on how many threads, from the GOPs known to be damaged: one table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source/damage_runs.h"

namespace {

TEST(DamageRuns, PlanFollowsTheDamageKnownInReach) {
  const struct {
    const char* what;
    std::vector<int32_t> damaged;
    int32_t baseGop, targetGop;
    DamageRuns::Plan plan;
    bool clear;  // the target lies clear of the damage: a one-thread run hands back
  } rows[] = {
      {"intact: the codec's start, threads", {}, 4, 5, {4, false}, true},
      {"damage after the target: threads", {7}, 4, 5, {4, false}, true},
      {"damage in the target's GOP: one thread from the GOP before", {5}, 4, 5, {4, true}, false},
      {"damage in the start GOP: one thread from the GOP before it", {4}, 4, 5, {3, true}, false},
      {"the GOP before the damage damaged too: one more back", {3, 4}, 4, 5, {2, true}, false},
      {"a long damaged stretch: at most one GOP further back", {1, 2, 3, 4, 5, 6, 7, 8}, 8, 8, {6, true}, false},
      {"damage in the first GOP: from the first GOP", {0}, 0, 0, {0, true}, false},
      {"damage in the GOP before the target's, past the start: threads, not yet clear", {4}, 5, 5, {5, false}, false},
      {"damage two GOPs behind the target's: threads, and clear", {3}, 4, 5, {4, false}, true},
      {"a GOP past the clip's table is never damaged", {40}, 4, 5, {4, false}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    for (bool threadsConcealAlike : {false, true}) {
      DamageRuns runs(10, threadsConcealAlike);
      for (int32_t gop : row.damaged) runs.Mark(gop);
      const DamageRuns::Plan plan = runs.PlanFor(row.baseGop, row.targetGop);
      EXPECT_EQ(plan.startGop, row.plan.startGop);
      // Threads that conceal alike are never left.
      EXPECT_EQ(plan.oneThread, row.plan.oneThread && !threadsConcealAlike);
      EXPECT_EQ(runs.ClearOf(row.targetGop), row.clear);
    }
  }
}

}  // namespace

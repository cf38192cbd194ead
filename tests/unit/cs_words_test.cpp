// The readers of the system's critical section words, on words of both layouts: the same
// situations read the same in each, except where the layouts let different threads in. And the
// layout detection from both readings of a held lock, and on the system the tests run on.
#include "locks/cs_words.h"

#include <gtest/gtest.h>

namespace {

struct Situation {
  const char* name;
  CsWords counting, lock_bit;
  bool can_be_taken_counting, can_be_taken_lock_bit;
  bool hand_off;
  std::int32_t threads_waiting;
};

// lock_bit words: -1 - 4 * waiting - (held ? 1 : 0) - (woken ? 2 : 0).
const Situation situations[] = {
    {"idle", {-1, 0}, {-1, 0}, true, true, false, 0},
    {"held once", {0, 1}, {-2, 1}, false, false, false, 0},
    {"held three deep", {2, 3}, {-2, 3}, false, false, false, 0},
    {"held once, two waiting", {2, 1}, {-10, 1}, false, false, false, 2},
    {"held twice, five waiting", {6, 2}, {-22, 2}, false, false, false, 5},
    {"released to its one waiter, woken", {0, 0}, {-3, 0}, false, true, true, 1},
    {"released, one waiter woken and two more waiting", {2, 0}, {-11, 0}, false, true, true, 3},
    {"released with one waiter not woken yet", {0, 0}, {-5, 0}, false, true, true, 1},
    {"taken by a newcomer before its woken waiter", {1, 1}, {-4, 1}, false, false, false, 1},
};

}  // namespace

TEST(CriticalSectionWords, EachSituationReadsTheSameInBothLayoutsButWhoMayTakeAReleasedLock) {
  for (const Situation& s : situations) {
    EXPECT_EQ(cs_words::can_be_taken(CsLayout::counting, s.counting), s.can_be_taken_counting) << s.name;
    EXPECT_EQ(cs_words::can_be_taken(CsLayout::lock_bit, s.lock_bit), s.can_be_taken_lock_bit) << s.name;
    EXPECT_EQ(cs_words::hand_off_in_progress(CsLayout::counting, s.counting), s.hand_off) << s.name;
    EXPECT_EQ(cs_words::hand_off_in_progress(CsLayout::lock_bit, s.lock_bit), s.hand_off) << s.name;
    EXPECT_EQ(cs_words::threads_waiting(CsLayout::counting, s.counting), s.threads_waiting) << s.name;
    EXPECT_EQ(cs_words::threads_waiting(CsLayout::lock_bit, s.lock_bit), s.threads_waiting) << s.name;
  }
}

// An owner halfway through its enter or its last leave has RecursionCount 0 while the lock bit still
// says held: no hand-off is in progress, whoever waits (the counting layout cannot tell this moment
// from a release to a waiter).
TEST(CriticalSectionWords, AnOwnerHalfwayThroughItsEnterOrLeaveIsNoHandOffInTheLockBitLayout) {
  const struct {
    const char* name;
    CsWords lock_bit;
  } cases[] = {{"nobody waiting", {-2, 0}}, {"two waiting", {-10, 0}}, {"a waiter woken", {-4, 0}}};
  for (const auto& c : cases)
    EXPECT_FALSE(cs_words::hand_off_in_progress(CsLayout::lock_bit, c.lock_bit)) << c.name;
}

TEST(CriticalSectionWords, TheLayoutIsReadFromALockHeldOnce) {
  struct Case {
    std::int32_t reading;
    CsLayout layout;
  } cases[] = {{0, CsLayout::counting}, {-2, CsLayout::lock_bit}};
  for (const Case& c : cases) EXPECT_EQ(cs_layout_from_held_reading(c.reading), c.layout) << c.reading;
}

TEST(CriticalSectionWords, WineCountsAsWindowsXPDid) {
  const CsLayout before = cs_layout;
  cs_layout = CsLayout::lock_bit;
  EXPECT_EQ(detect_cs_layout(), 0);
  EXPECT_EQ(cs_layout, CsLayout::counting);
  cs_layout = before;
}

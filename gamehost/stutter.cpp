// Every lock and heap call goes through the game's own sites and entries. Each holder appends its
// hold (outermost entry to leave, cycle counter) to the lock's timeline while it still holds the
// lock, so a timeline is written by one thread at a time and is in time order; the main thread's
// waits are split against it after the run. Counters guarded by a lock are changed with a read and
// a later write, so only the lock keeps them exact.
#include "stutter.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cpu_clock.h"
#include "frame_loop.h"
#include "game_clock.h"
#include "heap_workload.h"
#include "light_critical_section.h"
#include "locks.h"
#include "results.h"
#include "sleep_probe.h"

namespace stutter {
namespace {

using heap_workload::next_random;

constexpr int lock_count = 3;
// At 16 bytes a hold this is 8 MiB for one lock, reserved in run().
constexpr std::size_t timeline_capacity = 1 << 19;  // holds per lock; the split is partial beyond
constexpr std::size_t live_limit = 400;             // heap blocks a thread holds at most

std::uint64_t cycles() {
  return __builtin_ia32_rdtsc();
}

double cycles_per_us = 1000.0;  // calibrated against the performance counter at the start

// Drops the fraction. The result is right only once calibrate() has run: at 3000 cycles a
// microsecond, 50 us become 150000 cycles.
std::uint64_t us_to_cycles(double us) {
  return static_cast<std::uint64_t>(us * cycles_per_us);
}
double to_ms(std::uint64_t c) {
  return static_cast<double>(c) / cycles_per_us / 1000.0;
}

// Busy wait, so that a hold or a gap keeps its core occupied as real work would. A count of 0
// returns at once.
void spin_cycles(std::uint64_t count) {
  const std::uint64_t start = cycles();
  while (cycles() - start < count) __builtin_ia32_pause();
}

// A half-open span [from, to) on the cycle counter, the same clock that times the waits, so both
// can be compared directly.
struct Hold {
  std::uint64_t from, to;
};

// Written only by the thread holding the lock.
struct Timeline {
  std::vector<Hold> holds;
  // Set when a hold had to be dropped. The split for the lock's family is then reported with
  // complete 0.
  bool full = false;
  void add(std::uint64_t from, std::uint64_t to) {
    if (holds.size() < timeline_capacity)
      holds.push_back({from, to});
    else
      full = true;
  }
};

struct CriticalLock {
  const char* name;
  CRITICAL_SECTION* cs;
  volatile std::uint64_t counter;
  Timeline timeline;
};
CRITICAL_SECTION made_with_spin, made_plain;
// The null entry is filled in by run() before a thread can pick it, as is the one in the light
// table below.
CriticalLock critical[lock_count] = {{"cs_early_1000", nullptr, 0, {}},
                                     {"cs_made_with_spin", &made_with_spin, 0, {}},
                                     {"cs_made_plain", &made_plain, 0, {}}};

struct LightLock {
  const char* name;
  light_cs::Record* record;
  // The game call site through which this lock is taken; light_operation hands it to run_site
  // together with the record.
  light_cs::Site site;
  volatile std::uint64_t counter;
  Timeline timeline;
};
// Static storage, so both records start zeroed, the state of a light lock that was never entered.
light_cs::Record pool_lock_a, pool_lock_b;
LightLock light[lock_count] = {{"lcs_pool_a", &pool_lock_a, light_cs::Site::memory_pool, 0, {}},
                               {"lcs_pool_b", &pool_lock_b, light_cs::Site::memory_pool2, 0, {}},
                               {"lcs_garbage_collector", nullptr, light_cs::Site::other, 0, {}}};

// How a kind of thread uses the locks and the heap: shares of operations in percent, the hold of a
// short and of a long spell and how often a spell is long, and the work between operations.
struct Kind {
  const char* name;
  std::uint32_t cs_share, lcs_share;  // the rest is heap operations
  double short_low_us, short_high_us;
  // 100 makes one hold in ten a long one; 0 turns long spells off, and the long range is then not
  // read.
  std::uint32_t long_per_mille;
  double long_low_us, long_high_us;
  double gap_low_us, gap_high_us;
};
constexpr Kind loading = {"loading", 35, 25, 50, 200, 100, 500, 2000, 100, 300};
constexpr Kind audio = {"audio", 45, 35, 30, 80, 0, 0, 0, 200, 500};
constexpr Kind ai = {"ai", 40, 40, 50, 150, 30, 500, 2000, 100, 300};
constexpr Kind worker_kinds[] = {loading, audio, ai};
// The light shape: workers that compute longer between shorter holds, so that the main thread's
// waits are rarely deep in a queue.
constexpr Kind light_loading = {"loading", 35, 25, 30, 100, 30, 300, 800, 400, 1200};
constexpr Kind light_audio = {"audio", 45, 35, 20, 60, 0, 0, 0, 500, 1500};
constexpr Kind light_ai = {"ai", 40, 40, 30, 100, 10, 300, 800, 400, 1200};
constexpr Kind light_worker_kinds[] = {light_loading, light_audio, light_ai};
// The main thread's frame work: short holds only, 2.5 to 5 ms of its own work a frame.
constexpr Kind main_kind = {"main", 40, 35, 20, 80, 0, 0, 0, 10, 40};
// The turns shape: fewer, longer lock turns a frame (about a tenth as many).
constexpr Kind main_turns_kind = {"main", 40, 35, 150, 400, 0, 0, 0, 100, 300};
const Kind* main_work = &main_kind;  // set before the frames start
constexpr double frame_work_low_us = 2500, frame_work_high_us = 5000;

// Gives the heap blocks' timed total the same unit as the lock waits, so FrameCost can add them
// up.
std::int64_t heap_clock() {
  return static_cast<std::int64_t>(cycles());
}

struct alignas(64) Thread : heap_workload::Blocks {
  Thread() : Blocks(0, heap_clock) {}
  const Kind* kind = main_work;
  int index = 0;
  heap_workload::Inbox* inbox = nullptr;
  std::uint64_t ops = 0, longest_wait = 0;
  std::uint64_t cs_expected[lock_count] = {}, lcs_expected[lock_count] = {};
  // The last lock operation: its lock and hold; the light section's start and end.
  int lock = 0;
  std::uint64_t section_hold = 0, section_from = 0, section_to = 0;
  DWORD_PTR mask_at_end = 0;
};

std::vector<Thread*> workers;
bool waiting_workers = false;  // set before the workers start
std::atomic<bool> stop{false};
std::atomic<int> ready{0};
HANDLE go = nullptr;
// light_section receives nothing but the lock's record, so it finds its thread here. It must be
// set before a thread's first light operation.
thread_local Thread* current = nullptr;

// Uniform in 10000 steps, with high itself left out: for 50 to 200 us, a remainder of 5000 gives
// 125 us.
double draw_us(std::uint32_t& random, double low, double high) {
  return low + (high - low) * static_cast<double>(next_random(random) % 10000) / 10000.0;
}

// Lock 0 of each family is the hot one: 70 in 100 operations of the family take it.
int draw_lock(std::uint32_t& random) {
  const std::uint32_t draw = next_random(random) % 100;
  return draw < 70 ? 0 : draw < 85 ? 1 : 2;
}

std::uint64_t draw_hold(Thread& t) {
  const Kind& k = *t.kind;
  if (k.long_per_mille && next_random(t.random) % 1000 < k.long_per_mille)
    return us_to_cycles(draw_us(t.random, k.long_low_us, k.long_high_us));
  return us_to_cycles(draw_us(t.random, k.short_low_us, k.short_high_us));
}

// --- the three kinds of operation; each returns the cycles spent in the game's calls, without
// the work done inside the lock.

std::uint64_t critical_operation(Thread& t, std::uint64_t& wait) {
  const int index = draw_lock(t.random);
  CriticalLock& lock = critical[index];
  const std::uint64_t hold = draw_hold(t);
  t.lock = index;
  t.section_hold = hold;
  const std::uint64_t t0 = cycles();
  locks::enter(lock.cs);
  const std::uint64_t t1 = cycles();
  const std::uint64_t seen = lock.counter;
  spin_cycles(hold);
  lock.counter = seen + 1;
  ++t.cs_expected[index];
  std::uint64_t inner = 0;
  const std::uint32_t choice = next_random(t.random) % 8;
  if (choice == 0) {
    const std::uint64_t r0 = cycles();
    locks::enter(lock.cs);  // recursion
    lock.counter = lock.counter + 1;
    ++t.cs_expected[index];
    locks::leave(lock.cs);
    inner = cycles() - r0;
  } else if (choice == 1) {
    const int other = (index + 1) % lock_count;
    const std::uint64_t r0 = cycles();
    if (locks::try_enter(critical[other].cs)) {
      critical[other].counter = critical[other].counter + 1;
      ++t.cs_expected[other];
      locks::leave(critical[other].cs);
    }
    inner = cycles() - r0;
  }
  const std::uint64_t t2 = cycles();
  lock.timeline.add(t1, t2);
  locks::leave(lock.cs);
  const std::uint64_t t3 = cycles();
  wait = t1 - t0;
  return wait + inner + (t3 - t2);
}

int light_index(light_cs::Record* record) {
  for (int i = 0; i < lock_count; ++i)
    if (light[i].record == record) return i;
  return 0;
}

// The body that run_site runs while the light lock is held. It leaves its start and end in the
// thread, which is how light_operation can tell waiting and leaving apart from the work between
// them.
void __cdecl light_section(light_cs::Record* record) {
  Thread& t = *current;
  const int index = light_index(record);
  t.section_from = cycles();
  const std::uint64_t seen = light[index].counter;
  spin_cycles(t.section_hold);
  light[index].counter = seen + 1;
  ++t.lcs_expected[index];
  t.section_to = cycles();
  light[index].timeline.add(t.section_from, t.section_to);
}

std::uint64_t light_operation(Thread& t, std::uint64_t& wait) {
  const int index = draw_lock(t.random);
  t.lock = index;
  t.section_hold = draw_hold(t);
  const std::uint64_t t0 = cycles();
  light_cs::run_site(light[index].site, light[index].record, light_section);
  const std::uint64_t t3 = cycles();
  wait = t.section_from - t0;
  return wait + (t3 - t.section_to);
}

void hand_over(Thread& t) {
  const heap_workload::Block block = heap_workload::take_random(t);
  // To another worker (the main thread has no inbox): it frees the block later.
  const std::size_t count = workers.size();
  // A worker does not pick itself. With a single worker, or none at all for the main thread, there
  // may be nobody left, and the block is then checked and freed here.
  const std::size_t others = t.inbox ? count - 1 : count;
  if (others == 0) {
    heap_workload::check_and_free(t, block);
    return;
  }
  std::size_t to = next_random(t.random) % others;
  // Skips the thread's own index: with four workers, worker 1 draws 0 to 2, and 0 stays 0, 1
  // becomes 2 and 2 becomes 3.
  if (t.inbox && to >= static_cast<std::size_t>(t.index)) ++to;
  heap_workload::Inbox& inbox = *workers[to]->inbox;
  // Entered directly rather than through the game's sites, so this lock has no counter or timeline
  // and stays out of the lock figures.
  EnterCriticalSection(&inbox.lock);
  inbox.blocks.push_back(block);
  LeaveCriticalSection(&inbox.lock);
}

std::uint64_t heap_operation(Thread& t) {
  // Clears the hold left by the last lock operation; frame_work adds section_hold after each
  // operation and would otherwise count that hold again.
  t.section_hold = 0;
  const std::int64_t before = t.timed;
  // Looks into the inbox when the call count is a multiple of 32, so its lock is not taken for
  // each operation.
  if (t.inbox && (t.heap_calls & 31) == 0) heap_workload::drain_inbox(t, *t.inbox);
  const std::uint32_t choice = next_random(t.random) % 100;
  // 5 percent reallocate, 10 percent hand over, and the rest allocate or free with equal chance. A
  // thread without blocks allocates whatever was drawn, and one at live_limit frees, so no branch
  // takes a block from an empty list.
  if (choice < 5 && !t.live.empty()) {
    heap_workload::reallocate_one(t);
  } else if (choice < 15 && !t.live.empty()) {
    hand_over(t);
  } else if (t.live.empty() || (t.live.size() < live_limit && (next_random(t.random) & 1))) {
    heap_workload::allocate_one(t);
  } else {
    heap_workload::check_and_free(t, heap_workload::take_random(t));
  }
  // The growth of the timed total, not the time spent in this function, so drawing numbers and
  // choosing a block add nothing by themselves.
  return static_cast<std::uint64_t>(t.timed - before);
}

// The calling thread's affinity mask, read by setting the process's and putting it back.
DWORD_PTR own_mask() {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 0;
  const DWORD_PTR mask = SetThreadAffinityMask(GetCurrentThread(), process);
  if (mask) SetThreadAffinityMask(GetCurrentThread(), mask);
  return mask;
}

// A thread that never takes a game lock, so the plug-in never sees it.
DWORD WINAPI unseen_main(void* argument) {
  while (!stop.load(std::memory_order_relaxed)) Sleep(1);
  *static_cast<DWORD_PTR*>(argument) = own_mask();
  return 0;
}

DWORD WINAPI worker_main(void* argument) {
  Thread& t = *static_cast<Thread*>(argument);
  current = &t;
  ready.fetch_add(1, std::memory_order_release);
  WaitForSingleObject(go, INFINITE);
  while (!stop.load(std::memory_order_relaxed)) {
    const std::uint32_t choice = next_random(t.random) % 100;
    std::uint64_t wait = 0;
    if (choice < t.kind->cs_share)
      critical_operation(t, wait);
    else if (choice < t.kind->cs_share + t.kind->lcs_share)
      light_operation(t, wait);
    else
      wait = heap_operation(t);
    t.longest_wait = std::max(t.longest_wait, wait);
    ++t.ops;
    // A computing worker keeps its core busy and sleeps 1 ms now and then; a waiting one (disk,
    // sound) works a little and then waits 1-3 ms.
    if (waiting_workers) {
      spin_cycles(us_to_cycles(draw_us(t.random, 20, 100)));
      Sleep(1 + next_random(t.random) % 3);
    } else {
      spin_cycles(us_to_cycles(draw_us(t.random, t.kind->gap_low_us, t.kind->gap_high_us)));
      if (next_random(t.random) % 300 == 0) Sleep(1);
    }
  }
  t.mask_at_end = own_mask();
  return 0;
}

// --- the main thread

struct MainWait {
  std::uint8_t family, lock;  // family 0: critical section, 1: light critical section
  std::uint32_t frame;
  std::uint64_t from, to;
  std::uint64_t sleep0, sleep1;
  std::uint32_t sleep0_calls, sleep1_calls;
};

struct FrameCost {
  std::uint64_t cs = 0, lcs = 0, heap = 0;
};

// Where one frame interval (the start of a frame's work to the start of the next) went, cycles.
// The pacing is the limiter's or the plug-in's inside the next poll; the sleep is planned, then
// overslept or not, and the spin is the rest of the pacing. Off core: the interval less the main
// thread's CPU time; runnable: of that, the part not in any sleep (preempted, or blocked in a
// system wait).
struct FrameSplit {
  std::uint64_t start = 0, end = 0;  // end: the frame's work and the limiter are done
  std::uint64_t interval = 0, work = 0, floor = 0, excess = 0, heap = 0, calls = 0;
  std::uint64_t plan = 0, slept = 0, spin = 0, poll = 0, offcore = 0, runnable = 0;
  double cpu_start_ms = 0;
  sleep_probe::Totals sleeps_start, sleeps_end;
};

struct Main {
  Thread thread;
  std::uint64_t end = 0, last_start = 0, limit = 0;
  std::vector<std::uint64_t> intervals;
  std::vector<FrameCost> costs;
  std::vector<MainWait> waits;
  std::vector<FrameSplit> frames;  // every frame but the last is closed
};

void note_wait(Main& m, std::uint8_t family, std::uint8_t lock, std::uint64_t from, std::uint64_t to,
               const sleep_probe::Totals& before) {
  const sleep_probe::Totals after = sleep_probe::current();
  m.waits.push_back({family, lock, static_cast<std::uint32_t>(m.frames.size()), from, to,
                     after.sleep0_cycles - before.sleep0_cycles, after.sleep1_cycles - before.sleep1_cycles,
                     after.sleep0_calls - before.sleep0_calls, after.sleep1_calls - before.sleep1_calls});
}

std::uint64_t sleep_cycles(const sleep_probe::Totals& t) {
  return t.sleep0_cycles + t.sleep1_cycles;
}

// The external limiter: sleep all but the last millisecond, then spin to the cap.
void limit_frame(const Main& m, FrameSplit& split) {
  const std::uint64_t target = split.start + m.limit;
  const std::uint64_t now = cycles();
  if (now >= target) return;
  const double left_ms = to_ms(target - now);
  if (left_ms > 1.0) {
    const DWORD ms = static_cast<DWORD>(left_ms - 1.0);
    Sleep(ms);
    const std::uint64_t woke = cycles();
    split.plan += us_to_cycles(ms * 1000.0);
    split.slept += woke - now;
  }
  const std::uint64_t spin_from = cycles();
  while (cycles() < target) __builtin_ia32_pause();
  split.spin += cycles() - spin_from;
}

// The previous frame ends where this one starts: the poll between them, the plug-in's pacing in
// it (its Sleep calls are the probe's), and the CPU time over the whole interval.
void close_frame(FrameSplit& f, std::uint64_t start, double cpu_ms, const sleep_probe::Totals& sleeps) {
  f.interval = start - f.start;
  const double device_ms = frame_loop::last_device_ms();
  const std::uint64_t between = start - f.end;
  f.poll = device_ms > 0 ? std::min(between, us_to_cycles(device_ms * 1000.0)) : 0;
  const std::uint64_t pacing = between - f.poll;
  const std::uint64_t limiter_slept = f.slept;
  const std::uint64_t slept = sleep_cycles(sleeps) - sleep_cycles(f.sleeps_end);
  f.plan += us_to_cycles(static_cast<double>(sleeps.requested_ms - f.sleeps_end.requested_ms) * 1000.0);
  f.slept += std::min(slept, pacing);
  f.spin += pacing - std::min(slept, pacing);
  const std::uint64_t cpu = us_to_cycles((cpu_ms - f.cpu_start_ms) * 1000.0);
  f.offcore = f.interval > cpu ? f.interval - cpu : 0;
  // The limiter sleeps outside the plug-in, so outside the probe.
  const std::uint64_t all_sleeps = sleep_cycles(sleeps) - sleep_cycles(f.sleeps_start) + limiter_slept;
  f.runnable = f.offcore > all_sleeps ? f.offcore - all_sleeps : 0;
}

bool frame_work(Main& m) {
  Thread& t = m.thread;
  const std::uint64_t start = cycles();
  const double cpu_ms = cpu_clock::now_ms();
  const sleep_probe::Totals sleeps = sleep_probe::current();
  if (!m.frames.empty()) close_frame(m.frames.back(), start, cpu_ms, sleeps);
  if (m.last_start) m.intervals.push_back(start - m.last_start);
  m.last_start = start;
  FrameSplit split;
  split.start = start;
  split.cpu_start_ms = cpu_ms;
  split.sleeps_start = sleeps;
  const std::uint64_t budget = us_to_cycles(draw_us(t.random, frame_work_low_us, frame_work_high_us));
  std::uint64_t own = 0;
  FrameCost cost;
  std::uint64_t waited = 0;
  while (own < budget) {
    const std::uint32_t choice = next_random(t.random) % 100;
    std::uint64_t wait = 0;
    const sleep_probe::Totals before = sleep_probe::current();
    if (choice < main_work->cs_share) {
      const std::uint64_t t0 = cycles();
      cost.cs += critical_operation(t, wait);
      note_wait(m, 0, static_cast<std::uint8_t>(t.lock), t0, t0 + wait, before);
    } else if (choice < main_work->cs_share + main_work->lcs_share) {
      const std::uint64_t t0 = cycles();
      cost.lcs += light_operation(t, wait);
      note_wait(m, 1, static_cast<std::uint8_t>(t.lock), t0, t0 + wait, before);
    } else {
      cost.heap += heap_operation(t);
    }
    waited += wait;
    own += t.section_hold;  // the lock operations' own work; heap calls count only their payload
    const std::uint64_t gap = us_to_cycles(draw_us(t.random, main_work->gap_low_us, main_work->gap_high_us));
    spin_cycles(gap);
    own += gap;
  }
  m.costs.push_back(cost);
  split.heap = cost.heap;
  split.calls = cost.cs + cost.lcs - waited;  // leaving, try-enter, recursion
  const std::uint64_t work_end = cycles();
  split.work = work_end - start - cost.cs - cost.lcs - cost.heap;
  if (m.limit) limit_frame(m, split);
  split.end = cycles();
  split.sleeps_end = sleep_probe::current();
  m.frames.push_back(split);
  ++t.ops;
  return cycles() < m.end;
}

// --- figures

double percentile(std::vector<std::uint64_t> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t at = static_cast<std::size_t>(p * static_cast<double>(values.size()));
  if (at >= values.size()) at = values.size() - 1;
  return to_ms(values[at]);
}

struct Split {
  std::uint64_t waits = 0, wait = 0, hold = 0, queue = 0, sleep0 = 0, sleep1 = 0;
  std::uint64_t sleep0_calls = 0, sleep1_calls = 0;
  bool complete = true;
};

// The part of [from, to) in which the holder at `from` still held the lock, and the part in which
// threads that took the lock after `from` held it. Returns the first part: the wait up to the
// holder's release.
std::uint64_t split_wait(const Timeline& timeline, const MainWait& w, Split& split) {
  std::uint64_t floor = 0;
  const std::vector<Hold>& holds = timeline.holds;
  auto at = std::lower_bound(holds.begin(), holds.end(), w.from,
                             [](const Hold& h, std::uint64_t from) { return h.to <= from; });
  for (; at != holds.end() && at->from < w.to; ++at) {
    const std::uint64_t end = std::min(at->to, w.to);
    if (at->from <= w.from)
      floor += end - w.from;
    else
      split.queue += end - at->from;
  }
  split.hold += floor;
  return floor;
}

// Means over the frames whose interval is at least the 99th percentile, ms each.
void record_long_frames(const std::vector<FrameSplit>& frames) {
  std::vector<std::uint64_t> intervals;
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) intervals.push_back(frames[i].interval);
  if (intervals.empty()) return;
  std::sort(intervals.begin(), intervals.end());
  const std::uint64_t from = intervals[std::min(intervals.size() - 1, intervals.size() * 99 / 100)];
  FrameSplit sum;
  std::size_t count = 0;
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
    const FrameSplit& f = frames[i];
    if (f.interval < from) continue;
    ++count;
    sum.interval += f.interval;
    sum.work += f.work;
    sum.floor += f.floor;
    sum.excess += f.excess;
    sum.heap += f.heap;
    sum.calls += f.calls;
    sum.plan += f.plan;
    sum.slept += f.slept;
    sum.spin += f.spin;
    sum.poll += f.poll;
    sum.offcore += f.offcore;
    sum.runnable += f.runnable;
  }
  const std::uint64_t parts =
      sum.work + sum.floor + sum.excess + sum.heap + sum.calls + sum.slept + sum.spin + sum.poll;
  const double n = static_cast<double>(count);
  const auto mean = [n](std::uint64_t c) { return to_ms(c) / n; };
  const double oversleep = (to_ms(sum.slept) - to_ms(sum.plan)) / n;
  record(
      "stutter_long frames %u interval %.3f work %.3f floor %.3f excess %.3f heap %.3f locks %.3f plan %.3f "
      "oversleep %.3f spin %.3f poll %.3f other %.3f offcore %.3f runnable %.3f",
      static_cast<unsigned>(count), mean(sum.interval), mean(sum.work), mean(sum.floor), mean(sum.excess),
      mean(sum.heap), mean(sum.calls), mean(sum.plan), oversleep, mean(sum.spin), mean(sum.poll),
      (to_ms(sum.interval) - to_ms(parts)) / n, mean(sum.offcore), mean(sum.runnable));
}

// Writes averages per frame, times in milliseconds. Without frames it divides by 1.
void record_split(const char* family, const Split& s, std::size_t frames) {
  const double n = frames ? static_cast<double>(frames) : 1.0;
  // Both parts are cut to what is left of the wait, since the unsigned subtraction for the free
  // part would otherwise wrap to a huge number.
  const std::uint64_t hold = std::min(s.hold, s.wait);
  const std::uint64_t queue = std::min(s.queue, s.wait - hold);
  const std::uint64_t sleeps = s.sleep0 + s.sleep1;
  record(
      "stutter_split %s waits %llu wait %.4f hold %.4f queue %.4f free %.4f sleep0 %.4f sleep1 %.4f "
      "sleep0_calls %.2f sleep1_calls %.2f other %.4f complete %d",
      family, static_cast<unsigned long long>(s.waits), to_ms(s.wait) / n, to_ms(hold) / n, to_ms(queue) / n,
      to_ms(s.wait - hold - queue) / n, to_ms(s.sleep0) / n, to_ms(s.sleep1) / n,
      static_cast<double>(s.sleep0_calls) / n, static_cast<double>(s.sleep1_calls) / n,
      to_ms(s.wait > sleeps ? s.wait - sleeps : 0) / n, s.complete ? 1 : 0);
}

int process_cores() {
  DWORD_PTR process = 0, system = 0;
  // Counts the processors this process may run on, which can be fewer than the machine has; 0
  // reports a failed query.
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 0;
  return __builtin_popcount(static_cast<unsigned>(process));
}

void calibrate() {
  const double ms0 = game_clock::now_ms();
  const std::uint64_t c0 = cycles();
  // The length of the sleep need not be exact, because both clocks are read around it: 150000000
  // cycles in 50 ms make 3000 a microsecond.
  Sleep(50);
  const double ms1 = game_clock::now_ms();
  const std::uint64_t c1 = cycles();
  cycles_per_us = static_cast<double>(c1 - c0) / ((ms1 - ms0) * 1000.0);
}

}  // namespace

void run(const Options& options) {
  calibrate();
  const bool probed = sleep_probe::install("Vorlane.dll");
  critical[0].cs = &locks::early_lock(0);
  light[2].record = &light_cs::garbage_collector_lock();
  // Made after the plug-in has loaded, through the game's two creation sites.
  locks::create(&made_with_spin, 1000);
  locks::create(&made_plain);
  for (CriticalLock& lock : critical) lock.timeline.holds.reserve(timeline_capacity);
  for (LightLock& lock : light) lock.timeline.holds.reserve(timeline_capacity);
  waiting_workers = options.stutter_waiting;
  const bool light_shape = options.stutter_shape == StutterShape::light;
  if (options.stutter_shape == StutterShape::turns) main_work = &main_turns_kind;

  go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!go) fail("stutter: CreateEvent failed");
  for (int i = 0; i < options.stutter_workers; ++i) {
    Thread* t = new Thread;
    t->index = i;
    t->kind = light_shape ? &light_worker_kinds[i % 3] : &worker_kinds[i % 3];
    t->random = (options.seed * 2654435761u) ^ (0x9E3779B9u * std::uint32_t(i + 1)) | 1u;
    t->inbox = new heap_workload::Inbox;
    // Result ignored on purpose: it cannot fail on the systems the game supports.
    InitializeCriticalSectionAndSpinCount(&t->inbox->lock, 4000);
    t->live.reserve(live_limit + 1);
    workers.push_back(t);
  }
  std::vector<HANDLE> threads;
  DWORD_PTR unseen_mask = 0;
  if (HANDLE unseen = CreateThread(nullptr, 0, unseen_main, &unseen_mask, 0, nullptr))
    threads.push_back(unseen);
  else
    fail("stutter: CreateThread failed");
  for (Thread* t : workers) {
    HANDLE thread = CreateThread(nullptr, 0, worker_main, t, 0, nullptr);
    if (!thread) fail("stutter: CreateThread failed");
    threads.push_back(thread);
  }
  while (ready.load(std::memory_order_acquire) < options.stutter_workers) Sleep(1);

  Main main;
  main.thread.random = options.seed | 1u;
  main.thread.live.reserve(live_limit + 1);
  current = &main.thread;
  main.limit = us_to_cycles(options.stutter_limit_ms * 1000.0);
  const std::size_t expected_frames = static_cast<std::size_t>(options.stutter_ms / 10 + 16);
  main.intervals.reserve(expected_frames);
  main.costs.reserve(expected_frames);
  main.waits.reserve(expected_frames * 80);
  main.frames.reserve(expected_frames);
  const double start_ms = game_clock::now_ms();
  main.end = cycles() + us_to_cycles(options.stutter_ms * 1000.0);
  Options frames = options;
  frames.frames = 0;
  frames.work_kind = WorkKind::fixed;
  frames.work_ms = 0;
  SetEvent(go);
  frame_loop::run(frames, [&](int) { return frame_work(main); });
  stop.store(true, std::memory_order_relaxed);  // the join below orders everything after it
  if (!threads.empty() && WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE,
                                                 INFINITE) == WAIT_FAILED)
    fail("stutter: waiting for the workers failed");
  const double seconds = (game_clock::now_ms() - start_ms) / 1000.0;
  const DWORD_PTR main_mask = own_mask();
  const int main_priority = GetThreadPriority(GetCurrentThread());
  for (HANDLE thread : threads) CloseHandle(thread);
  CloseHandle(go);

  // Figures first, then the heap blocks go back: the checks below count their payloads too.
  record("stutter seconds %.2f frames %u workers %d cores %d sleep_probe %s", seconds,
         static_cast<unsigned>(main.costs.size()), options.stutter_workers, process_cores(),
         probed ? "on" : "off");
  std::vector<std::uint64_t> intervals = main.intervals;
  const double median = percentile(intervals, 0.5);
  unsigned hitches = 0;
  for (std::uint64_t i : intervals)
    if (to_ms(i) > 2 * median) ++hitches;
  record("stutter_frames p50 %.3f p99 %.3f p999 %.3f max %.3f hitches %u", median,
         percentile(intervals, 0.99), percentile(intervals, 0.999), percentile(intervals, 1.0), hitches);
  std::vector<std::uint64_t> cs, lcs, heap, all;
  for (const FrameCost& c : main.costs) {
    cs.push_back(c.cs);
    lcs.push_back(c.lcs);
    heap.push_back(c.heap);
    all.push_back(c.cs + c.lcs + c.heap);
  }
  record("stutter_main cs_p99 %.3f lcs_p99 %.3f heap_p99 %.3f all_p99 %.3f all_p50 %.3f",
         percentile(cs, 0.99), percentile(lcs, 0.99), percentile(heap, 0.99), percentile(all, 0.99),
         percentile(all, 0.5));
  std::uint64_t ops = 0, longest = 0;
  for (Thread* t : workers) {
    ops += t->ops;
    longest = std::max(longest, t->longest_wait);
  }
  record("stutter_workers ops %llu ops_per_s %.1f longest_wait_ms %.3f", static_cast<unsigned long long>(ops),
         seconds > 0 ? static_cast<double>(ops) / seconds : 0.0, to_ms(longest));

  Split splits[2];
  for (const MainWait& w : main.waits) {
    Split& s = splits[w.family];
    ++s.waits;
    s.wait += w.to - w.from;
    s.sleep0 += w.sleep0;
    s.sleep1 += w.sleep1;
    s.sleep0_calls += w.sleep0_calls;
    s.sleep1_calls += w.sleep1_calls;
  }
  for (const MainWait& w : main.waits) {
    Split& s = splits[w.family];
    const Timeline& timeline = w.family == 0 ? critical[w.lock].timeline : light[w.lock].timeline;
    const std::uint64_t floor = split_wait(timeline, w, s);
    if (timeline.full) s.complete = false;
    FrameSplit& frame = main.frames[w.frame];
    frame.floor += floor;
    frame.excess += (w.to - w.from) - floor;
  }
  record_split("cs", splits[0], main.costs.size());
  record_split("lcs", splits[1], main.costs.size());
  // The main thread's waits per frame, up to the holders' release (floor) and beyond it (excess).
  std::vector<std::uint64_t> floors, excesses;
  for (const FrameSplit& f : main.frames) {
    floors.push_back(f.floor);
    excesses.push_back(f.excess);
  }
  record("stutter_waits floor_p99 %.3f excess_p99 %.3f", percentile(floors, 0.99),
         percentile(excesses, 0.99));
  record_long_frames(main.frames);

  heap_workload::Blocks rest(0, heap_clock);
  for (Thread* t : workers) heap_workload::drain_inbox(rest, *t->inbox);
  std::uint32_t corrupt = rest.corrupt, misaligned = 0, failed = 0;
  std::uint64_t cs_expected[lock_count] = {}, lcs_expected[lock_count] = {};
  std::vector<Thread*> everyone = workers;
  everyone.push_back(&main.thread);
  for (Thread* t : everyone) {
    heap_workload::free_live(*t);
    corrupt += t->corrupt;
    misaligned += t->misaligned;
    failed += t->failed;
    for (int k = 0; k < lock_count; ++k) {
      cs_expected[k] += t->cs_expected[k];
      lcs_expected[k] += t->lcs_expected[k];
    }
  }
  bool pass = corrupt == 0 && misaligned == 0 && failed == 0;
  for (int k = 0; k < lock_count; ++k) {
    const bool exact = cs_expected[k] == critical[k].counter;
    pass = pass && exact;
    record("stutter_lock %s %llu %llu %s", critical[k].name, static_cast<unsigned long long>(cs_expected[k]),
           static_cast<unsigned long long>(critical[k].counter), exact ? "exact" : "wrong");
  }
  for (int k = 0; k < lock_count; ++k) {
    const bool exact = lcs_expected[k] == light[k].counter;
    pass = pass && exact;
    record("stutter_lock %s %llu %llu %s", light[k].name, static_cast<unsigned long long>(lcs_expected[k]),
           static_cast<unsigned long long>(light[k].counter), exact ? "exact" : "wrong");
  }
  record("stutter_heap corrupt %u misaligned %u failed %u", corrupt, misaligned, failed);
  record("stutter_result %s", pass ? "pass" : "fail");
  DWORD_PTR process = 0, system = 0;
  GetProcessAffinityMask(GetCurrentProcess(), &process, &system);
  std::string masks;
  for (Thread* t : workers) {
    char text[16];
    std::snprintf(text, sizeof text, " 0x%lx", static_cast<unsigned long>(t->mask_at_end));
    masks += text;
  }
  record("stutter_affinity process 0x%lx main 0x%lx unseen 0x%lx workers%s",
         static_cast<unsigned long>(process), static_cast<unsigned long>(main_mask),
         static_cast<unsigned long>(unseen_mask), masks.c_str());
  record("stutter_priority main %d", main_priority);
  locks::destroy(&made_with_spin);
  locks::destroy(&made_plain);
}

}  // namespace stutter

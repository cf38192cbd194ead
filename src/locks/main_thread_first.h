// Lock mode 10, main thread first: the main thread announces the one lock it is waiting for and
// spins for it; other threads that want that lock keep off it meanwhile, for at most
// keep_off_limit_ms each, so the main thread waits only for the holder and for threads that were
// waiting before it came. A thread that already holds the lock never keeps off.
#pragma once

#include <atomic>
#include <cstdint>

namespace main_thread_first {

// The lock the main thread waits for in mode 10, null while it waits for none. Stored only by the
// main thread (release when it takes the lock, sequentially consistent when it starts waiting, so
// that a thread which then finds the lock free also finds the announcement); loaded by the others.
extern std::atomic<const void*> waited_for;

constexpr std::uint32_t keep_off_limit_ms = 20;

inline bool main_waits_for(const volatile void* lock) {
  return waited_for.load(std::memory_order_seq_cst) == const_cast<const void*>(lock);
}

// The main thread, before it waits: clears an announcement that a wait left unfinished.
inline void withdraw_leftover() {
  if (waited_for.load(std::memory_order_relaxed) != nullptr)
    waited_for.store(nullptr, std::memory_order_release);
}

// A thread other than the main one: returns once the main thread no longer waits for lock, or
// after keep_off_limit_ms. Yields the processor meanwhile, so the holder gets it sooner.
void keep_off(const volatile void* lock);
// One round of keeping off, for a wait that checks the announcement and the bound itself: yields.
void keep_off_round();

// The rounds of a thread waiting for a mode 10 lock outside the system's queue (the main thread,
// and under critical sections every thread). The main thread spins, since a yield under load gives
// the processor away for a whole time slice while the lock may pass in microseconds; another thread
// spins for other_thread_spin_rounds and then yields at every round, so that waiting threads do not
// take the processors the holder needs. On one processor every round yields. After
// keep_off_limit_ms the rounds have expired: a critical section is then entered in the system's
// queue, and a light one is waited for by yielding.
constexpr std::uint32_t other_thread_spin_rounds = 500;

// Opt-in hand-off: the main thread spins for at most this many microseconds of a wait, then
// blocks until a thread leaving the lock wakes it (or until the rest of its keep_off_limit_ms is
// over), and spins again as long once woken. Negative: it spins throughout. Set at install.
extern std::int32_t main_spin_microseconds;

// Opt-in yielding, one bound for each family: once the main thread has spun this many microseconds
// of a wait, every round of it yields the processor (SwitchToThread: at once back when no other
// thread is ready to run there) instead of pausing, until its keep_off_limit_ms are over (under
// full light critical section hooks, which do not fall back, until it has the lock); Rounds reads
// the clock at each of those rounds. Negative: it spins throughout. Set at install.
extern std::int32_t cs_main_yield_microseconds;
extern std::int32_t lcs_main_yield_microseconds;

// The lock the blocked main thread waits to be woken for, null while it does not block. Stored by
// the main thread (sequentially consistent, before it checks the lock once more, so that a leave
// it does not see then sees this) and taken back by the leave that wakes it.
extern std::atomic<const void*> blocked_on;
void wake_main_thread(const volatile void* lock);
// After a thread released lock: wakes the main thread if it blocks for it. A plain load on x86,
// ordered after the release's locked instruction.
inline void after_leave(const volatile void* lock) {
  if (blocked_on.load(std::memory_order_seq_cst) == const_cast<const void*>(lock)) wake_main_thread(lock);
}

// A bound on how long one wait of the main thread spins: reached from the round at which it has
// spun its microseconds (the performance counter read every 16 rounds); never, for a negative bound.
class SpinBound {
 public:
  explicit SpinBound(std::int32_t microseconds) : microseconds_(microseconds) {}
  bool reached(std::uint32_t round);
  void restart() {
    reached_ = false;
    end_ = 0;
  }

 private:
  std::int32_t microseconds_;
  bool reached_ = false;
  std::int64_t end_ = 0;  // performance counter ticks; 0: not read yet
};

using CanBeTakenFn = bool (*)(const volatile void* lock);

class Rounds {
 public:
  // main_yield_microseconds: the main thread's yielding bound for the lock's family.
  Rounds(bool main_thread, std::int32_t main_yield_microseconds);
  void round();
  // The main thread's round that blocks instead once its spin of main_spin_microseconds is over.
  void round_or_block(const volatile void* lock, CanBeTakenFn can_be_taken);
  bool expired() const { return expired_; }

 private:
  void block(const volatile void* lock, CanBeTakenFn can_be_taken);
  bool spun_out();
  std::uint32_t rounds_ = 0;
  const std::uint32_t start_;
  const std::uint32_t spin_limit_;
  SpinBound yield_bound_;
  SpinBound hand_off_bound_;  // the main thread blocks once it is reached
  bool expired_ = false;
};

}  // namespace main_thread_first

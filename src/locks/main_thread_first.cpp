// The waiting steps of lock mode 10 (main thread first): keeping off, and the rounds outside the
// system's queue.
#include "locks/main_thread_first.h"

#include <windows.h>

#include <mmsystem.h>

#include "platform/startup.h"

namespace main_thread_first {

std::atomic<const void*> waited_for{nullptr};
std::atomic<const void*> blocked_on{nullptr};
std::int32_t main_spin_microseconds = -1;
std::int32_t cs_main_yield_microseconds = -1;
std::int32_t lcs_main_yield_microseconds = -1;

namespace {

constexpr std::uint32_t rounds_between_counter_readings = 16;

// Created by the main thread before its first block; set by the leave that wakes it.
HANDLE main_wake_event = nullptr;

std::int64_t performance_counter() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

std::int64_t ticks_of_microseconds(std::int32_t microseconds) {
  static const std::int64_t per_second = [] {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart;
  }();
  return per_second * microseconds / 1000000;
}

}  // namespace

void wake_main_thread(const volatile void* lock) {
  const void* expected = const_cast<const void*>(lock);
  // One leave wakes it, the one that takes the word back; acquire pairs with the main thread's
  // store, after which the event exists.
  if (blocked_on.compare_exchange_strong(expected, nullptr, std::memory_order_acquire))
    SetEvent(main_wake_event);
}

void keep_off(const volatile void* lock) {
  if (!main_waits_for(lock)) return;
  const std::uint32_t start = timeGetTime();
  while (main_waits_for(lock) && timeGetTime() - start < keep_off_limit_ms) keep_off_round();
}

void keep_off_round() {
  Sleep(0);
}

Rounds::Rounds(bool main_thread, std::int32_t main_yield_microseconds)
    : start_(timeGetTime()),
      spin_limit_(main_thread ? UINT32_MAX : other_thread_spin_rounds),
      yield_bound_(main_thread ? main_yield_microseconds : -1),
      hand_off_bound_(main_thread ? main_spin_microseconds : -1) {}

void Rounds::round() {
  constexpr std::uint32_t rounds_between_clock_readings = 1024;
  const bool spinning = multiple_processors && !expired_ && rounds_ < spin_limit_;
  const bool yielding = spinning && yield_bound_.reached(rounds_);
  ++rounds_;
  if ((!spinning || yielding || rounds_ % rounds_between_clock_readings == 0) &&
      timeGetTime() - start_ >= keep_off_limit_ms)
    expired_ = true;
  if (yielding)
    SwitchToThread();  // whether another thread ran does not matter: the next round tries again
  else if (spinning)
    __builtin_ia32_pause();
  else
    Sleep(0);
}

bool SpinBound::reached(std::uint32_t round) {
  if (microseconds_ < 0) return false;
  if (reached_) return true;
  if (end_ == 0) end_ = performance_counter() + ticks_of_microseconds(microseconds_);
  if (microseconds_ > 0 && round % rounds_between_counter_readings != 0) return false;
  reached_ = performance_counter() >= end_;
  return reached_;
}

void Rounds::round_or_block(const volatile void* lock, CanBeTakenFn can_be_taken) {
  if (spun_out())
    block(lock, can_be_taken);
  else
    round();
}

bool Rounds::spun_out() {
  return multiple_processors && hand_off_bound_.reached(rounds_);
}

// Blocks for the rest of the keep-off bound, or until a leave of lock wakes it; a stale wake only
// costs a round. The lock is checked after the announcement, so that a leave before it is seen.
void Rounds::block(const volatile void* lock, CanBeTakenFn can_be_taken) {
  if (!main_wake_event) main_wake_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!main_wake_event) {
    main_spin_microseconds = -1;  // no event to be woken by: spin as without the hand-off
    hand_off_bound_ = SpinBound(-1);
    return;
  }
  const std::uint32_t waited = timeGetTime() - start_;
  if (waited >= keep_off_limit_ms) {
    expired_ = true;
    return;
  }
  blocked_on.store(const_cast<const void*>(lock), std::memory_order_seq_cst);
  if (!can_be_taken(lock)) WaitForSingleObject(main_wake_event, keep_off_limit_ms - waited);
  blocked_on.store(nullptr, std::memory_order_release);
  hand_off_bound_.restart();
  ++rounds_;
  if (timeGetTime() - start_ >= keep_off_limit_ms) expired_ = true;
}

}  // namespace main_thread_first

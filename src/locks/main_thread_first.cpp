// The waiting steps of lock mode 10 (main thread first): keeping off, and the rounds outside the
// system's queue.
#include "locks/main_thread_first.h"

#include <windows.h>

#include <mmsystem.h>

#include "platform/startup.h"

namespace main_thread_first {

std::atomic<const void*> waited_for{nullptr};

void keep_off(const volatile void* lock) {
  if (!main_waits_for(lock)) return;
  const std::uint32_t start = timeGetTime();
  while (main_waits_for(lock) && timeGetTime() - start < keep_off_limit_ms) keep_off_round();
}

void keep_off_round() {
  Sleep(0);
}

Rounds::Rounds(bool main_thread)
    : start_(timeGetTime()), spin_limit_(main_thread ? UINT32_MAX : other_thread_spin_rounds) {}

void Rounds::round() {
  constexpr std::uint32_t rounds_between_clock_readings = 1024;
  const bool spinning = multiple_processors && !expired_ && rounds_ < spin_limit_;
  ++rounds_;
  if ((!spinning || rounds_ % rounds_between_clock_readings == 0) &&
      timeGetTime() - start_ >= keep_off_limit_ms)
    expired_ = true;
  if (spinning)
    __builtin_ia32_pause();
  else
    Sleep(0);
}

}  // namespace main_thread_first

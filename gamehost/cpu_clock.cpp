// CPU time of the calling thread. Wine answers GetThreadTimes from the kernel's per-thread tick
// counts, in steps of 10 ms, too coarse for a frame of a few milliseconds; under Wine on Linux the
// kernel's own thread clock is read directly, through the 32-bit system call interface.
#include "cpu_clock.h"

#include <windows.h>

#include <cstring>

namespace cpu_clock {
namespace {

enum class Clock { none, linux_thread, thread_times };
Clock clock_in_use = Clock::none;

// Linux i386: int 0x80 with eax = 265 (clock_gettime), ebx = 3 (CLOCK_THREAD_CPUTIME_ID), ecx = a
// struct of two 32-bit words, seconds and nanoseconds. Returns false when the call fails.
bool linux_thread_clock(double& ms) {
  std::int32_t time[2] = {0, 0};
  std::int32_t result;
  asm volatile("int $0x80" : "=a"(result) : "a"(265), "b"(3), "c"(time) : "memory");
  if (result != 0) return false;
  ms = time[0] * 1e3 + time[1] * 1e-6;
  return true;
}

double thread_times_ms() {
  FILETIME created, exited, kernel, user;
  if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return 0;
  auto ticks = [](const FILETIME& time) {
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  };
  return static_cast<double>(ticks(kernel) + ticks(user)) * 1e-4;  // 100 ns units
}

// Wine's ntdll names the host system; on anything else the Linux call must not be tried.
bool under_wine_on_linux() {
  using HostVersionFn = void(__cdecl*)(const char** system, const char** release);
  const auto host_version =
      reinterpret_cast<HostVersionFn>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_host_version"));
  if (!host_version) return false;
  const char* system = nullptr;
  const char* release = nullptr;
  host_version(&system, &release);
  double ignored = 0;
  return system && std::strcmp(system, "Linux") == 0 && linux_thread_clock(ignored);
}

}  // namespace

std::string select(const std::string& name) {
  const bool wants_linux = name == "linux" || name == "auto";
  if (wants_linux && under_wine_on_linux()) {
    clock_in_use = Clock::linux_thread;
    return "linux";
  }
  if (name == "thread_times" || name == "auto") {
    clock_in_use = Clock::thread_times;
    return "thread_times";
  }
  clock_in_use = Clock::none;
  return "none";
}

bool available() {
  return clock_in_use != Clock::none;
}

double now_ms() {
  double ms = 0;
  switch (clock_in_use) {
    case Clock::linux_thread:
      return linux_thread_clock(ms) ? ms : 0;
    case Clock::thread_times:
      return thread_times_ms();
    case Clock::none:
      return 0;
  }
  return 0;
}

}  // namespace cpu_clock

// The kept core and the main thread's priority. Each known thread is reached through a handle it
// duplicated from itself when its record was made: a thread id is never reopened, so an id the
// system has recycled for another thread can never be taken for a known one, and while the handle
// is open the id stays the thread's. Ended threads are found with a zero wait and their handle closed.
#include "timing/main_thread_core.h"

#include <windows.h>

#include <vector>

#include "config/settings.h"
#include "locks/per_thread.h"
#include "log/messages.h"

namespace main_thread_core {
namespace {

constexpr std::uint32_t early_take_back_ms = 2;  // woken_on_core: the core is free this long before waking
constexpr std::uint32_t changes_between_prunes =
    256;  // while_working: ended threads are looked for this often
constexpr int fewest_cores = 3;

struct KnownThread {
  HANDLE handle;
  DWORD_PTR own_mask;  // the thread's mask as the game left it
  DWORD_PTR last_set;  // the mask this module gave it last
};

CRITICAL_SECTION known_lock;  // a system critical section through the plug-in's own imports
// Written once by install, before the lock hooks exist, so before any other thread is recorded.
bool installed = false;
Mode mode = off;
std::int32_t priority_mode = 0;  // 1: above normal while working, 2: always
DWORD_PTR process_mask = 0;
DWORD_PTR kept_bit = 0;
bool core_kept = false;         // the others are off the kept core now; under known_lock
bool priority_raised = false;   // main thread only
bool taken_back_early = false;  // main thread only: woken_on_core took the core back in this pacing
std::uint32_t changes = 0;
std::vector<KnownThread> known;  // under known_lock
Counts tally;                    // under known_lock, but for priority_calls (main thread only)

DWORD_PTR wanted_mask(const KnownThread& t) {
  const DWORD_PTR without = t.own_mask & ~kept_bit;
  // A thread the game pinned to the kept core alone keeps its mask.
  return core_kept && without ? without : t.own_mask;
}

void close_known(const KnownThread& t) {
  CloseHandle(t.handle);
  ++tally.other_calls;
}

// Drops the threads that have ended; their handles are closed, so their ids go back to the system.
void prune() {
  std::size_t kept = 0;
  for (const KnownThread& t : known) {
    ++tally.other_calls;
    if (WaitForSingleObject(t.handle, 0) == WAIT_OBJECT_0)
      close_known(t);
    else
      known[kept++] = t;
  }
  known.resize(kept);
}

// Gives the thread the mask it should have now; one call, or none when it has it already. A mask
// changed by the game since the last call becomes the thread's own.
void apply(KnownThread& t) {
  DWORD_PTR wanted = wanted_mask(t);
  if (wanted == t.last_set) return;
  ++tally.affinity_calls;
  const DWORD_PTR previous = SetThreadAffinityMask(t.handle, wanted);
  if (previous == 0) return;  // ended, or the game's mask no longer fits: left as it is
  if (previous != t.last_set) {
    t.own_mask = previous;
    const DWORD_PTR again = wanted_mask(t);
    if (again != wanted) {
      ++tally.affinity_calls;
      SetThreadAffinityMask(t.handle, again);
    }
    wanted = again;
  }
  t.last_set = wanted;
}

void set_core_kept(bool keep) {
  EnterCriticalSection(&known_lock);
  if (core_kept != keep) {
    core_kept = keep;
    if (++changes % changes_between_prunes == 0) prune();
    for (KnownThread& t : known) apply(t);
  }
  LeaveCriticalSection(&known_lock);
}

void set_priority_raised(bool raise) {
  if (priority_mode != 1 || priority_raised == raise) return;
  priority_raised = raise;
  ++tally.priority_calls;
  SetThreadPriority(GetCurrentThread(), raise ? THREAD_PRIORITY_ABOVE_NORMAL : THREAD_PRIORITY_NORMAL);
}

bool gives_core_up() {
  return mode == while_working || mode == woken_on_core;
}

void take_back() {
  if (gives_core_up()) set_core_kept(true);
  set_priority_raised(true);
}

int highest_core(DWORD_PTR mask) {
  return 31 - __builtin_clz(static_cast<unsigned>(mask));
}

void install_core() {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) {
    log_message("main thread core: the process's affinity mask could not be read; no core is kept");
    return;
  }
  const int cores = __builtin_popcount(static_cast<unsigned>(process));
  if (cores < fewest_cores) {
    log_message("main thread core: %d cores in the process's mask, fewer than %d; no core is kept", cores,
                fewest_cores);
    return;
  }
  // The main thread's own mask, read by setting the process's and putting it back: the kept core is
  // the highest one the main thread may run on.
  const DWORD_PTR main_mask = SetThreadAffinityMask(GetCurrentThread(), process);
  tally.affinity_calls += 2;
  SetThreadAffinityMask(GetCurrentThread(), main_mask ? main_mask : process);
  const DWORD_PTR usable = main_mask ? (main_mask & process) : process;
  kept_bit = DWORD_PTR{1} << highest_core(usable ? usable : process);
  process_mask = process;
  core_kept = true;
  installed = true;
  log_message("main thread core: %d cores in the process's mask 0x%lX; core %d kept for the main thread %s",
              cores, static_cast<unsigned long>(process), highest_core(kept_bit),
              mode == always          ? "always"
              : mode == while_working ? "while it works"
                                      : "while it works and before it wakes");
  log_message(
      "main thread core: only threads with a per-thread record are kept off it; others are left alone");
}

}  // namespace

void install() {
  const std::int32_t core_setting = settings::fps_management.iMainThreadCore;
  const std::int32_t priority_setting = settings::fps_management.iMainThreadPriority;
  static bool lock_ready = false;
  if (!lock_ready) {
    InitializeCriticalSectionAndSpinCount(&known_lock, 1500);
    lock_ready = true;
  }
  if (core_setting >= always && core_setting <= woken_on_core) {
    mode = static_cast<Mode>(core_setting);
    install_core();
    if (!installed) mode = off;
  } else if (core_setting != off) {
    log_message("Unrecognized iMainThreadCore %d; no core is kept", static_cast<int>(core_setting));
  }
  if (priority_setting == 1 || priority_setting == 2) {
    priority_mode = priority_setting;
    priority_raised = true;
    ++tally.priority_calls;
    if (!SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL))
      log_message("main thread priority: SetThreadPriority failed (%lu)", GetLastError());
    else
      log_message("main thread priority: above normal %s",
                  priority_setting == 1 ? "while it works" : "always");
  } else if (priority_setting != 0) {
    log_message("Unrecognized iMainThreadPriority %d; the main thread's priority is left alone",
                static_cast<int>(priority_setting));
  }
}

void thread_recorded(const PerThread& record) {
  if (mode == off || record.is_main_thread()) return;
  HANDLE self = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self,
                       THREAD_SET_INFORMATION | THREAD_QUERY_INFORMATION | SYNCHRONIZE, FALSE, 0)) {
    log_message("main thread core: thread %04X could not be reached (%lu); it is left alone",
                static_cast<unsigned>(record.thread_id), GetLastError());
    return;
  }
  EnterCriticalSection(&known_lock);
  tally.other_calls += 1;
  prune();
  // Taken to have the process's mask until a call returns the one it had.
  KnownThread t{self, process_mask, process_mask};
  apply(t);
  known.push_back(t);
  LeaveCriticalSection(&known_lock);
}

void pacing_sleep(std::uint32_t ms) {
  if (gives_core_up() && !taken_back_early) set_core_kept(false);
  if (!taken_back_early) set_priority_raised(false);
  if (mode == woken_on_core && !taken_back_early && ms > early_take_back_ms) {
    Sleep(ms - early_take_back_ms);
    take_back();
    taken_back_early = true;
    Sleep(early_take_back_ms);
    return;
  }
  Sleep(ms);
}

void pacing_returned() {
  taken_back_early = false;
  take_back();
}

Counts counts() {
  if (!installed) return tally;
  EnterCriticalSection(&known_lock);
  Counts now = tally;
  now.known_threads = static_cast<std::uint32_t>(known.size());
  now.kept_core = static_cast<std::uint32_t>(kept_bit);
  LeaveCriticalSection(&known_lock);
  return now;
}

void reset_for_tests() {
  if (installed) {
    EnterCriticalSection(&known_lock);
    for (const KnownThread& t : known) CloseHandle(t.handle);
    known.clear();
    LeaveCriticalSection(&known_lock);
  }
  installed = false;
  mode = off;
  priority_mode = 0;
  kept_bit = 0;
  process_mask = 0;
  core_kept = false;
  priority_raised = false;
  taken_back_early = false;
  changes = 0;
  tally = {};
}

}  // namespace main_thread_core

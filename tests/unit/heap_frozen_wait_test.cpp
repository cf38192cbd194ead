// Waiting for a free list or shared pool that another thread holds frozen. The waiter backs off to
// Sleep(1) and from then on sleeps on every round, so a freezer that does not run (preempted, or
// here a test that keeps the head frozen) leaves its waiters asleep instead of spinning on a core.
// The test program's import of Sleep is redirected to count the waiting thread's calls.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <functional>

#include "config/settings.h"
#include "heap/simple_heap1.h"
#include "heap/thread_heap2.h"
#include "heap_test_backend.h"

// The import cell of Sleep in this program: the heap code calls Sleep through it.
extern "C" void* sleep_import asm("__imp__Sleep@4");

namespace {

using SleepFn = void(WINAPI*)(DWORD);

constexpr int watched_long_sleeps = 200;
constexpr DWORD event_deadline_ms = 30000;  // a failing wait ends the test instead of hanging it
// Sleep(1) costs microseconds of processor time; a waiter that spins between its 200 sleeps burns
// the whole 200 ms and more while it has a core. GetThreadTimes moves in 10 ms steps.
constexpr std::uint64_t busy_limit_100ns = 50 * 10000;

struct SleepWatch {
  SleepFn real = nullptr;
  std::atomic<DWORD> thread{0};
  std::atomic<int> long_sleeps{0};    // Sleep(1) and longer
  std::atomic<int> shorter_after{0};  // any shorter wait once the first Sleep(1) has come
  HANDLE first_long = nullptr, enough_long = nullptr;
};
SleepWatch watch;

void WINAPI watching_sleep(DWORD milliseconds) {
  if (GetCurrentThreadId() == watch.thread.load(std::memory_order_acquire)) {
    if (milliseconds >= 1) {
      const int n = watch.long_sleeps.fetch_add(1, std::memory_order_acq_rel) + 1;
      if (n == 1) SetEvent(watch.first_long);
      if (n == 1 + watched_long_sleeps) SetEvent(watch.enough_long);
    } else if (watch.long_sleeps.load(std::memory_order_acquire) > 0) {
      watch.shorter_after.fetch_add(1, std::memory_order_relaxed);
    }
  }
  watch.real(milliseconds);
}

void redirect_sleep(void* to) {
  DWORD previous = 0;
  ASSERT_TRUE(VirtualProtect(&sleep_import, sizeof sleep_import, PAGE_READWRITE, &previous));
  sleep_import = to;
  DWORD ignored = 0;
  // Result ignored on purpose: the cell is written, a failed restore only leaves it writable.
  VirtualProtect(&sleep_import, sizeof sleep_import, previous, &ignored);
}

std::uint64_t busy_time_100ns(HANDLE thread) {
  FILETIME created, ended, kernel, user;
  if (!GetThreadTimes(thread, &created, &ended, &kernel, &user)) return ~0ull;
  auto value = [](const FILETIME& t) { return (std::uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
  return value(kernel) + value(user);
}

struct Wait {
  std::function<void()> before;  // on the waiting thread, before the head is frozen
  std::function<void()> freeze;
  std::function<void()> waiting;  // on the waiting thread, while the head is frozen
  std::function<void()> unfreeze;
};

struct Observed {
  bool reached_long_sleep = false, slept_on = false;
  int shorter_after = 0;
  std::uint64_t busy_100ns = 0;
};

struct WaiterEvents {
  const Wait* wait;
  HANDLE ready, go;
};

DWORD WINAPI waiter(void* argument) {
  auto* e = static_cast<WaiterEvents*>(argument);
  if (e->wait->before) e->wait->before();
  SetEvent(e->ready);
  WaitForSingleObject(e->go, INFINITE);
  e->wait->waiting();
  return 0;
}

// Runs wait.waiting on a thread of its own while the head is frozen, until that thread has made
// 200 Sleep(1) calls after its first, then unfreezes and lets it finish.
Observed observe(const Wait& wait) {
  watch.long_sleeps.store(0, std::memory_order_relaxed);
  watch.shorter_after.store(0, std::memory_order_relaxed);
  watch.first_long = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  watch.enough_long = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  watch.real = reinterpret_cast<SleepFn>(sleep_import);
  redirect_sleep(reinterpret_cast<void*>(&watching_sleep));
  WaiterEvents events{&wait, CreateEventA(nullptr, TRUE, FALSE, nullptr),
                      CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, waiter, &events, CREATE_SUSPENDED, &id);
  watch.thread.store(id, std::memory_order_release);
  ResumeThread(thread);
  WaitForSingleObject(events.ready, INFINITE);
  wait.freeze();
  SetEvent(events.go);

  Observed observed;
  observed.reached_long_sleep = WaitForSingleObject(watch.first_long, event_deadline_ms) == WAIT_OBJECT_0;
  const std::uint64_t busy_before = busy_time_100ns(thread);
  observed.slept_on = observed.reached_long_sleep &&
                      WaitForSingleObject(watch.enough_long, event_deadline_ms) == WAIT_OBJECT_0;
  observed.busy_100ns = busy_time_100ns(thread) - busy_before;
  observed.shorter_after = watch.shorter_after.load(std::memory_order_acquire);
  wait.unfreeze();
  WaitForSingleObject(thread, INFINITE);
  redirect_sleep(reinterpret_cast<void*>(watch.real));
  CloseHandle(thread);
  for (HANDLE handle : {events.ready, events.go, watch.first_long, watch.enough_long}) CloseHandle(handle);
  return observed;
}

void expect_asleep(const Observed& observed) {
  EXPECT_TRUE(observed.reached_long_sleep) << "the waiter never came to Sleep(1)";
  EXPECT_TRUE(observed.slept_on);
  EXPECT_EQ(observed.shorter_after, 0) << "waits shorter than Sleep(1) once it had come";
  EXPECT_LT(observed.busy_100ns, busy_limit_100ns) << "processor time over 200 rounds, in 100 ns";
}

void start_heap(void (*init)()) {
  settings::heap = {};
  settings::heap.iHeapSize = 250;
  fallback_heap = CountingHeap::backend();
  init();
}

}  // namespace

TEST(HeapFrozenWait, AReleaseIntoAFrozenSimpleHeap1ListSleepsUntilTheListIsUnfrozen) {
  start_heap(SimpleHeap1::init);
  using namespace SimpleHeap1;
  void* unit = allocate(8);
  const std::uintptr_t head = inspect::free_list_head(0);
  const Observed observed =
      observe({nullptr, [] { inspect::set_free_list_head(0, frozen); }, [unit] { deallocate(unit); },
               [head] { inspect::set_free_list_head(0, head); }});
  expect_asleep(observed);
  EXPECT_EQ(inspect::free_list_head(0), reinterpret_cast<std::uintptr_t>(unit));
  EXPECT_EQ(*static_cast<std::uint32_t*>(unit), head);
}

TEST(HeapFrozenWait, APopFromAFrozenThreadHeap2PoolSleepsUntilThePoolIsUnfrozen) {
  start_heap(ThreadHeap2::init);
  using namespace ThreadHeap2;
  void* unit = nullptr;
  // An empty cache asks the pool first; once it is unfrozen, empty, a block is claimed.
  const Observed observed = observe({nullptr, [] { inspect::set_pool_head(0, frozen); },
                                     [&unit] { unit = allocate(8); }, [] { inspect::set_pool_head(0, 0); }});
  expect_asleep(observed);
  EXPECT_EQ(unit, inspect::main_block());
  EXPECT_EQ(inspect::used_blocks(), 1);
}

TEST(HeapFrozenWait, APushOntoAFrozenThreadHeap2PoolSleepsUntilThePoolIsUnfrozen) {
  start_heap(ThreadHeap2::init);
  using namespace ThreadHeap2;
  // 8 units fill the ring and 8 more the chain; the 17th release pushes the chain to the pool.
  static void* units[17];
  const Observed observed = observe({[] {
                                       for (void*& unit : units) unit = allocate(8);
                                     },
                                     [] { inspect::set_pool_head(0, frozen); },
                                     [] {
                                       for (void* unit : units) deallocate(unit);
                                     },
                                     [] { inspect::set_pool_head(0, 0); }});
  expect_asleep(observed);
  EXPECT_EQ(inspect::pool_chains(0), 1);
}

// Lock mode 10 (main thread first) in its three lock families, one table of cases each: critical
// sections, partial and full light critical section hooks. The test drives the clock the bounds are
// measured on (this program's import cell of timeGetTime, through which Vorlane's code reads it), so
// that 19 and 20 ms are what the test says whatever the machine's load; it counts each thread's
// yields and clock readings through the same cells, and holds the main thread (this one) at a clock
// reading while its announcement stands. Every step waits for a state, never for a time: a step
// that does not come within the failure bound fails the case and lets every thread go.
// windows.h before host.h: it renames InterlockedCompareExchange by a macro, and host.h's slot of
// that name must be declared and read under the same name.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "config/text_section.h"
#include "locks/critical_sections.h"
#include "locks/install_lock_hooks.h"
#include "locks/light_critical_section.h"
#include "locks/lock_overrides.h"
#include "locks/main_thread_first.h"
#include "locks/per_thread.h"
#include "locks/switchable_lcs_stuff.h"
#include "platform/host.h"
#include "platform/startup.h"

// This program's import cells, through which Vorlane's code calls the system.
extern "C" void* mtf_import_timeGetTime asm("__imp__timeGetTime@0");
extern "C" void* mtf_import_Sleep asm("__imp__Sleep@4");
extern "C" void* mtf_import_WaitForSingleObject asm("__imp__WaitForSingleObject@8");
extern "C" void* mtf_import_QueryPerformanceCounter asm("__imp__QueryPerformanceCounter@4");
extern "C" void* mtf_import_SwitchToThread asm("__imp__SwitchToThread@0");

namespace {

// A step that has not come after this long has not come at all (a failure bound, not a timing).
constexpr ULONGLONG step_bound_ms = 30000;
constexpr DWORD clock_start = 0x00100000;

// What a thread of the test did through the import cells.
struct Watched {
  std::atomic<int> yields{0};       // Sleep(0)
  std::atomic<int> clock_reads{0};  // timeGetTime
  // The next yield holds the thread until resumed.
  std::atomic<bool> hold_at_yield{false}, held{false};
  HANDLE resume = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ~Watched() { CloseHandle(resume); }
};
thread_local Watched* watched = nullptr;

using SleepFn = void(WINAPI*)(DWORD);
SleepFn system_sleep = nullptr;

std::atomic<DWORD> clock_now{clock_start};
// The main thread's readings and yields (Sleep(0), SwitchToThread) made while its announcement
// stands, and the hold at the next such reading.
DWORD main_thread_id = 0;
std::atomic<int> announced_main_reads{0}, announced_main_yields{0}, announced_main_switches{0};
std::atomic<bool> hold_main{false}, main_held{false};
HANDLE main_resume = nullptr;
// Moves the clock on by this many ms right after the main thread's next reading while it announces,
// and the main thread's SwitchToThread yields until then.
std::atomic<DWORD> step_after_main_reading{0};
std::atomic<int> main_switches_at_step{0};

bool main_thread_announces() {
  return GetCurrentThreadId() == main_thread_id &&
         main_thread_first::waited_for.load(std::memory_order_seq_cst) != nullptr;
}

DWORD WINAPI test_clock() {
  if (watched) watched->clock_reads.fetch_add(1, std::memory_order_acq_rel);
  if (main_thread_announces()) {
    announced_main_reads.fetch_add(1, std::memory_order_acq_rel);
    if (hold_main.exchange(false, std::memory_order_acq_rel)) {
      main_held.store(true, std::memory_order_release);
      WaitForSingleObject(main_resume, INFINITE);
      main_held.store(false, std::memory_order_release);
    }
    const DWORD now = clock_now.load(std::memory_order_acquire);
    if (const DWORD step = step_after_main_reading.exchange(0, std::memory_order_acq_rel)) {
      main_switches_at_step.store(announced_main_switches.load(std::memory_order_acquire),
                                  std::memory_order_release);
      clock_now.fetch_add(step, std::memory_order_acq_rel);
    }
    return now;
  }
  return clock_now.load(std::memory_order_acquire);
}

void WINAPI counted_sleep(DWORD ms) {
  if (watched && ms == 0) {
    watched->yields.fetch_add(1, std::memory_order_acq_rel);
    if (watched->hold_at_yield.exchange(false, std::memory_order_acq_rel)) {
      watched->held.store(true, std::memory_order_release);
      WaitForSingleObject(watched->resume, INFINITE);
      watched->held.store(false, std::memory_order_release);
    }
  }
  if (ms == 0 && main_thread_announces()) announced_main_yields.fetch_add(1, std::memory_order_acq_rel);
  system_sleep(ms);
}

// The main thread's blocks in the hand-off: each ends when the plug-in's event is set, or as a
// timeout when the test says so (end_block_as_timeout), never by itself.
using WaitFn = DWORD(WINAPI*)(HANDLE, DWORD);
WaitFn system_wait = nullptr;
std::atomic<int> main_blocks{0};
// Blocks that began with the event already set, and so returned at once.
std::atomic<int> blocks_already_woken{0};
std::atomic<DWORD> last_block_timeout{0};
std::atomic<bool> main_in_block{false}, blocks_pass_through{false};
HANDLE end_block_as_timeout = nullptr;

DWORD WINAPI probed_wait(HANDLE handle, DWORD timeout) {
  if (GetCurrentThreadId() != main_thread_id ||
      main_thread_first::blocked_on.load(std::memory_order_seq_cst) == nullptr ||
      blocks_pass_through.load(std::memory_order_acquire))
    return system_wait(handle, timeout);
  last_block_timeout.store(timeout, std::memory_order_release);
  main_blocks.fetch_add(1, std::memory_order_acq_rel);
  if (system_wait(handle, 0) == WAIT_OBJECT_0) {
    blocks_already_woken.fetch_add(1, std::memory_order_acq_rel);
    return WAIT_OBJECT_0;
  }
  main_in_block.store(true, std::memory_order_release);
  HANDLE ends[2] = {handle, end_block_as_timeout};
  const DWORD ended = WaitForMultipleObjects(2, ends, FALSE, INFINITE);
  main_in_block.store(false, std::memory_order_release);
  return ended == WAIT_OBJECT_0 ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

// The performance counter the yielding bound is measured on, driven by the test as the clock is,
// and the main thread's readings of it while its announcement stands.
std::atomic<LONGLONG> counter_now{LONGLONG(1) << 40};
std::atomic<int> announced_main_counter_reads{0};

BOOL WINAPI driven_counter(LARGE_INTEGER* now) {
  if (main_thread_announces()) announced_main_counter_reads.fetch_add(1, std::memory_order_acq_rel);
  now->QuadPart = counter_now.load(std::memory_order_acquire);
  return TRUE;
}

using SwitchFn = BOOL(WINAPI*)();
SwitchFn system_switch = nullptr;

BOOL WINAPI counted_switch() {
  if (main_thread_announces()) announced_main_switches.fetch_add(1, std::memory_order_acq_rel);
  return system_switch();
}

void set_cell(void*& cell, void* value) {
  DWORD previous = 0;
  VirtualProtect(&cell, sizeof cell, PAGE_READWRITE, &previous);
  cell = value;
  // Result ignored on purpose: the cell is written, a failed restore only leaves it writable.
  VirtualProtect(&cell, sizeof cell, previous, &previous);
}

// A short wait that goes through neither cell.
void pause_test_thread() {
  static HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  WaitForSingleObject(never, 1);
}

// One lock of a family, entered as the game enters it.
class Lock {
 public:
  virtual ~Lock() = default;
  virtual void enter() = 0;
  virtual void leave() = 0;
  virtual const void* address() const = 0;
  virtual bool is_free() const = 0;
  // Full hooks: a waiter has claimed the next turn.
  virtual bool claimed() const { return false; }
  // Critical sections: a thread waits in the system's queue.
  virtual bool queued() const { return false; }
};

class CriticalSectionLock : public Lock {
 public:
  CriticalSectionLock() { cs_initialize_and_spin(&cs_, 100); }
  ~CriticalSectionLock() override { cs_delete(&cs_); }
  void enter() override { cs_enter(&cs_); }
  void leave() override { cs_leave(&cs_); }
  const void* address() const override { return &cs_; }
  bool is_free() const override { return live().LockCount == -1; }
  // A thread in the system's enter counts in LockCount beside the holder; one that spins does not.
  bool queued() const override { return live().LockCount > 0; }

 private:
  const volatile CRITICAL_SECTION& live() const { return cs_; }
  CRITICAL_SECTION cs_;
};

using EnterFn = void(__attribute__((thiscall)) *)(LightCriticalSection* lcs, std::uint32_t argument);
using CompareExchangeFn = LONG(WINAPI*)(volatile LONG* destination, LONG exchange, LONG comparand);

class LightLock : public Lock {
 public:
  explicit LightLock(bool full) : full_(full) {
    // Under full hooks the first entry gives the lock its slot.
    enter();
    leave();
  }
  // The game's enter, through its entry, and its release through the compare-exchange slot.
  void enter() override { reinterpret_cast<EnterFn>(host::code::light_cs_enter)(&lcs_, 0x5A5A5A5A); }
  void leave() override {
    if (--lcs_.count != 0) return;
    const auto release =
        *reinterpret_cast<CompareExchangeFn volatile*>(host::slot::InterlockedCompareExchange);
    release(reinterpret_cast<volatile LONG*>(&lcs_.owner), 0, static_cast<LONG>(lcs_.owner));
  }
  const void* address() const override { return &lcs_; }
  bool is_free() const override { return full_ ? (state() & lcs_owner_bits) == 0 : live().owner == 0; }
  bool claimed() const override { return full_ && (state() & LCS_CLAIM_BIT) != 0; }

 private:
  const volatile LightCriticalSection& live() const { return lcs_; }
  std::uint32_t state() const {
    return switchable_LCS_stuff::slots[live().owner - light_cs_tag_base].state.load(
        std::memory_order_acquire);
  }
  bool full_;
  LightCriticalSection lcs_{0, 0};
};

enum class Family { critical_sections, partial_hooks, full_hooks };

// A game thread other than the main one: runs its body with its yields and readings counted.
class Helper {
 public:
  explicit Helper(std::function<void(Helper&)> body) : body_(std::move(body)) {
    go_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    thread_ = std::thread([this] {
      watched = &counts;
      body_(*this);
      done.store(true, std::memory_order_release);
    });
  }
  ~Helper() {
    let_go();
    thread_.join();
    CloseHandle(go_);
  }
  void let_go() {
    counts.hold_at_yield.store(false, std::memory_order_release);
    SetEvent(counts.resume);
    SetEvent(go_);
  }
  void wait_for_go() { WaitForSingleObject(go_, INFINITE); }
  Watched counts;
  std::atomic<bool> entered{false}, done{false};

 private:
  std::function<void(Helper&)> body_;
  HANDLE go_ = nullptr;
  std::thread thread_;
};

class MainThreadFirst;
using Case = void (*)(MainThreadFirst& t, Lock& lock);

// The fixture and the script's steps; the cases below are free functions of it.
class MainThreadFirst : public ::testing::TestWithParam<int> {
 public:
  void SetUp() override {
    saved_cs_mode_ = cs_default_mode;
    saved_main_first_in_use_ = cs_main_first_in_use;
    saved_cs_settings_ = settings::critical_sections;
    saved_lcs_settings_ = settings::light_critical_sections;
    saved_master_ = settings::master;
    saved_multiple_processors_ = multiple_processors;
    multiple_processors = true;  // the spinning rounds are the ones under test
    main_thread_id = GetCurrentThreadId();
    ASSERT_TRUE(PerThread::get()->is_main_thread());
    main_resume = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    clock_now.store(clock_start, std::memory_order_release);
    counter_now.store(counter_start, std::memory_order_release);
    announced_main_reads.store(0, std::memory_order_release);
    announced_main_yields.store(0, std::memory_order_release);
    system_sleep = reinterpret_cast<SleepFn>(mtf_import_Sleep);
    saved_clock_ = mtf_import_timeGetTime;
    set_cell(mtf_import_timeGetTime, reinterpret_cast<void*>(&test_clock));
    set_cell(mtf_import_Sleep, reinterpret_cast<void*>(&counted_sleep));
    main_blocks.store(0, std::memory_order_release);
    blocks_already_woken.store(0, std::memory_order_release);
    step_after_main_reading.store(0, std::memory_order_release);
    main_switches_at_step.store(0, std::memory_order_release);
    blocks_pass_through.store(false, std::memory_order_release);
    end_block_as_timeout = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    system_wait = reinterpret_cast<WaitFn>(mtf_import_WaitForSingleObject);
    set_cell(mtf_import_WaitForSingleObject, reinterpret_cast<void*>(&probed_wait));
    announced_main_counter_reads.store(0, std::memory_order_release);
    announced_main_switches.store(0, std::memory_order_release);
    saved_counter_ = mtf_import_QueryPerformanceCounter;
    set_cell(mtf_import_QueryPerformanceCounter, reinterpret_cast<void*>(&driven_counter));
    system_switch = reinterpret_cast<SwitchFn>(mtf_import_SwitchToThread);
    set_cell(mtf_import_SwitchToThread, reinterpret_cast<void*>(&counted_switch));
  }
  void TearDown() override {
    finish();
    set_cell(mtf_import_WaitForSingleObject, reinterpret_cast<void*>(system_wait));
    CloseHandle(end_block_as_timeout);
    main_thread_first::main_spin_microseconds = -1;
    main_thread_first::cs_main_yield_microseconds = -1;
    main_thread_first::lcs_main_yield_microseconds = -1;
    set_cell(mtf_import_SwitchToThread, reinterpret_cast<void*>(system_switch));
    set_cell(mtf_import_QueryPerformanceCounter, saved_counter_);
    set_cell(mtf_import_Sleep, reinterpret_cast<void*>(system_sleep));
    set_cell(mtf_import_timeGetTime, saved_clock_);
    main_thread_id = 0;
    hold_main.store(false, std::memory_order_release);
    CloseHandle(main_resume);
    cs_default_mode = saved_cs_mode_;
    cs_main_first_in_use = saved_main_first_in_use_;
    settings::critical_sections = saved_cs_settings_;
    settings::light_critical_sections = saved_lcs_settings_;
    settings::master = saved_master_;
    multiple_processors = saved_multiple_processors_;
    read_lock_overrides_from(nullptr);
    main_thread_first::waited_for.store(nullptr, std::memory_order_seq_cst);
  }

  void use(Family family) {
    family_ = family;
    if (family == Family::critical_sections) {
      cs_default_mode = 10;
      cs_main_first_in_use = true;
      return;
    }
    DWORD previous = 0;
    ASSERT_TRUE(VirtualProtect(reinterpret_cast<void*>(host::code::light_cs_enter), 5, PAGE_EXECUTE_READWRITE,
                               &previous));
    *reinterpret_cast<volatile std::uintptr_t*>(host::slot::InterlockedCompareExchange) =
        reinterpret_cast<std::uintptr_t>(
            GetProcAddress(GetModuleHandleA("kernel32.dll"), "InterlockedCompareExchange"));
    settings::light_critical_sections = settings::LightCriticalSections{};
    settings::light_critical_sections.iDefaultMode = 10;
    // Few spin rounds, so that a thread that runs out of them shows it within a few clock readings.
    settings::light_critical_sections.iDefaultSpin = 16;
    read_lock_overrides_from(nullptr);
    if (family == Family::full_hooks) {
      settings::light_critical_sections.bFullHooks = true;
      install_full_LCS_hooks();
    } else {
      install_partial_LCS_hooks();
    }
  }
  void run_case(Family family, Case run) {
    use(family);
    const std::unique_ptr<Lock> lock = make_lock();
    run(*this, *lock);
    finish();
  }
  std::unique_ptr<Lock> make_lock() const {
    if (family_ == Family::critical_sections) return std::make_unique<CriticalSectionLock>();
    return std::make_unique<LightLock>(family_ == Family::full_hooks);
  }

  // A step of the script: true once condition holds; otherwise a failure that lets every thread go.
  bool reach(const char* step, const std::function<bool()>& condition) {
    const ULONGLONG until = GetTickCount64() + step_bound_ms;
    while (!condition()) {
      if (failed_.load(std::memory_order_acquire)) return false;
      if (GetTickCount64() > until) {
        fail(std::string("never came: ") + step);
        return false;
      }
      pause_test_thread();
    }
    return true;
  }
  // After a failure every thread has been let go, so what follows says nothing more.
  void check(bool holds, const char* what) {
    if (!holds && !failed()) fail(what);
  }
  void fail(const std::string& what) {
    {
      std::lock_guard<std::mutex> guard(failures_lock_);
      failures_.push_back(what);
    }
    failed_.store(true, std::memory_order_release);
    let_everything_go();
  }
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  // Past every bound (and short of the full hooks' report of a long wait, which sleeps), the main
  // thread resumed and every gate open: every wait of the case ends.
  void let_everything_go() {
    constexpr DWORD past_every_bound = clock_start + 1000;
    DWORD now = clock_now.load(std::memory_order_acquire);
    while (now < past_every_bound &&
           !clock_now.compare_exchange_weak(now, past_every_bound, std::memory_order_acq_rel)) {
    }
    hold_main.store(false, std::memory_order_release);
    SetEvent(main_resume);
    blocks_pass_through.store(true, std::memory_order_release);
    SetEvent(end_block_as_timeout);
    std::lock_guard<std::mutex> guard(helpers_lock_);
    for (const auto& helper : helpers_) helper->let_go();
  }
  void advance_clock(DWORD ms) { clock_now.fetch_add(ms, std::memory_order_acq_rel); }
  // The main thread's next clock reading while it announces a lock still reads the clock as it
  // stands; right after it the clock moves on by ms.
  void step_clock_after_next_main_reading(DWORD ms) {
    step_after_main_reading.store(ms, std::memory_order_release);
  }
  bool clock_stepped() const { return step_after_main_reading.load(std::memory_order_acquire) == 0; }
  // Moves the performance counter on to microseconds past where it stood at the case's start.
  void set_counter_to(std::int64_t microseconds) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    counter_now.store(counter_start + frequency.QuadPart * microseconds / 1000000, std::memory_order_release);
  }
  static constexpr LONGLONG counter_start = LONGLONG(1) << 40;
  int main_counter_reads() const { return announced_main_counter_reads.load(std::memory_order_acquire); }
  int main_switches() const { return announced_main_switches.load(std::memory_order_acquire); }
  // The main thread's next clock reading while it announces a lock holds it there until resumed.
  void hold_main_at_next_reading() { hold_main.store(true, std::memory_order_release); }
  bool main_is_held() const { return main_held.load(std::memory_order_acquire); }
  void resume_main() { SetEvent(main_resume); }
  int main_reads() const { return announced_main_reads.load(std::memory_order_acquire); }
  // A waiting main thread that has fallen back: a critical section's to the system's queue, a light
  // one's to yielding (more yields than yields_before).
  bool fell_back(const Lock& lock, int yields_before) const {
    return family_ == Family::critical_sections ? lock.queued() : main_yields() > yields_before;
  }
  int main_yields() const { return announced_main_yields.load(std::memory_order_acquire); }

  Helper& helper(std::function<void(Helper&)> body) {
    std::lock_guard<std::mutex> guard(helpers_lock_);
    helpers_.push_back(std::make_unique<Helper>(std::move(body)));
    return *helpers_.back();
  }
  // Enters, says so, holds the lock until let go, leaves.
  Helper& holder(Lock& lock) {
    return helper([&lock](Helper& self) {
      lock.enter();
      self.entered.store(true, std::memory_order_release);
      self.wait_for_go();
      lock.leave();
    });
  }
  // Enters, says so, leaves.
  Helper& passer(Lock& lock) {
    return helper([&lock](Helper& self) {
      lock.enter();
      self.entered.store(true, std::memory_order_release);
      lock.leave();
    });
  }
  // Waiting for the lock: yielding, or holding the claim.
  static bool waits(const Helper& helper, const Lock& lock) {
    return helper.counts.yields.load(std::memory_order_acquire) > 0 || lock.claimed();
  }
  static bool announced(const Lock& lock) { return main_thread_first::main_waits_for(lock.address()); }

  // The main thread (this one) enters and leaves lock while script runs beside it; then every
  // helper is let go and joined.
  void main_enters_beside(Lock& lock, const std::function<void()>& script) {
    if (failed()) return;
    std::thread beside([&] {
      script();
      reach("the main thread has had the lock", [&] { return main_left.load(std::memory_order_acquire); });
    });
    lock.enter();
    main_entered.store(true, std::memory_order_release);
    lock.leave();
    main_left.store(true, std::memory_order_release);
    beside.join();
    finish();
  }
  void finish() {
    if (failed()) let_everything_go();
    std::vector<std::unique_ptr<Helper>> joined;
    {
      std::lock_guard<std::mutex> guard(helpers_lock_);
      joined.swap(helpers_);
    }
    joined.clear();
    std::lock_guard<std::mutex> guard(failures_lock_);
    for (const std::string& failure : failures_) ADD_FAILURE() << failure;
    failures_.clear();
  }

  // A holder has the lock and a helper waits for it; the main thread then comes, announces the lock
  // and is held at a clock reading; the holder leaves, the earlier helper has the lock and leaves.
  // The lock is then free, no claim is pending, the main thread's announcement stands, and a
  // newcomer comes, holding the lock once it has it until let go.
  void newcomer_at_a_free_announced_lock(Lock& lock, const std::function<void(Helper&)>& with_newcomer) {
    Helper& first = holder(lock);
    if (!reach("the holder has the lock", [&] { return first.entered.load(std::memory_order_acquire); }))
      return;
    Helper& earlier = holder(lock);
    if (!reach("a helper waits before the main thread comes", [&] { return waits(earlier, lock); })) return;
    hold_main_at_next_reading();
    main_enters_beside(lock, [&] {
      if (!reach("the main thread is held while it announces the lock", [&] { return main_is_held(); }))
        return;
      first.let_go();
      if (!reach("the earlier helper has the lock after the holder",
                 [&] { return earlier.entered.load(std::memory_order_acquire); }))
        return;
      earlier.let_go();
      if (!reach("the earlier helper has left",
                 [&] { return earlier.done.load(std::memory_order_acquire) && lock.is_free(); }))
        return;
      check(announced(lock), "the announcement stands");
      Helper& newcomer = holder(lock);
      with_newcomer(newcomer);
      newcomer.let_go();
      resume_main();
    });
  }

  Family family_ = Family::critical_sections;
  std::atomic<bool> main_entered{false}, main_left{false};

 private:
  std::mutex helpers_lock_;
  std::vector<std::unique_ptr<Helper>> helpers_;
  std::mutex failures_lock_;
  std::vector<std::string> failures_;
  std::atomic<bool> failed_{false};
  void* saved_clock_ = nullptr;
  void* saved_counter_ = nullptr;
  std::int32_t saved_cs_mode_ = 0;
  bool saved_main_first_in_use_ = false;
  settings::CriticalSections saved_cs_settings_;
  settings::LightCriticalSections saved_lcs_settings_;
  settings::Master saved_master_;
  bool saved_multiple_processors_ = true;
};

// A helper that came while the main thread waited keeps off only until the main thread has the
// lock: held at a yield while the main thread has the lock and leaves it, it then has the free
// lock with the clock standing still.
void keeping_off_ends_when_the_main_thread_has_the_lock(MainThreadFirst& t, Lock& lock) {
  t.newcomer_at_a_free_announced_lock(lock, [&](Helper& newcomer) {
    newcomer.counts.hold_at_yield.store(true, std::memory_order_release);
    if (!t.reach("the newcomer is held at a yield while it keeps off", [&] {
          return newcomer.entered.load(std::memory_order_acquire) ||
                 newcomer.counts.held.load(std::memory_order_acquire);
        }))
      return;
    t.check(!newcomer.entered.load(std::memory_order_acquire),
            "the newcomer took the free lock the main thread announced");
    t.resume_main();
    if (!t.reach("the main thread has had the lock",
                 [&] { return t.main_left.load(std::memory_order_acquire); }))
      return;
    SetEvent(newcomer.counts.resume);
    t.reach("the newcomer has the free lock after the main thread, the clock standing still",
            [&] { return newcomer.entered.load(std::memory_order_acquire); });
  });
}

// The newcomer at a free lock the main thread announces waits until waiting says so, leaving the
// lock alone; then its 20 ms are over.
void the_newcomer_leaves_the_lock_alone(MainThreadFirst& t, Lock& lock, const char* step,
                                        bool (*waiting)(const Watched& counts), const char* failure) {
  t.newcomer_at_a_free_announced_lock(lock, [&](Helper& newcomer) {
    t.reach(step,
            [&] { return newcomer.entered.load(std::memory_order_acquire) || waiting(newcomer.counts); });
    t.check(!newcomer.entered.load(std::memory_order_acquire), failure);
    t.advance_clock(main_thread_first::keep_off_limit_ms);
  });
}

// Keeping off yields the processor, so that a holder that waits for one runs sooner.
void keeping_off_yields(MainThreadFirst& t, Lock& lock) {
  the_newcomer_leaves_the_lock_alone(
      t, lock, "the newcomer yields while it keeps off",
      [](const Watched& counts) { return counts.yields.load(std::memory_order_acquire) >= 3; },
      "the newcomer took the free lock the main thread announced");
}

// The newcomer's first try leaves a free lock alone while the main thread announces it.
void a_newcomer_leaves_a_free_announced_lock_alone(MainThreadFirst& t, Lock& lock) {
  the_newcomer_leaves_the_lock_alone(
      t, lock, "the newcomer waits past its first try",
      [](const Watched& counts) { return counts.clock_reads.load(std::memory_order_acquire) >= 2; },
      "the newcomer's first try took the free lock the main thread announced");
}

// Keeping off ends after 20 ms of the helper's own wait even while the main thread still waits:
// at 19 ms the newcomer still leaves the free lock alone, at 20 it takes it.
void keeping_off_lasts_20_ms(MainThreadFirst& t, Lock& lock) {
  t.newcomer_at_a_free_announced_lock(lock, [&](Helper& newcomer) {
    if (!t.reach("the newcomer reads the clock", [&] {
          return newcomer.entered.load(std::memory_order_acquire) ||
                 newcomer.counts.clock_reads.load(std::memory_order_acquire) >= 2;
        }))
      return;
    t.advance_clock(19);
    const int reads = newcomer.counts.clock_reads.load(std::memory_order_acquire);
    if (!t.reach("the newcomer reads the clock at 19 ms", [&] {
          return newcomer.entered.load(std::memory_order_acquire) ||
                 newcomer.counts.clock_reads.load(std::memory_order_acquire) >= reads + 2;
        }))
      return;
    t.check(!newcomer.entered.load(std::memory_order_acquire),
            "the newcomer stopped keeping off before 20 ms");
    t.advance_clock(1);
    t.reach("the newcomer has the free lock at 20 ms",
            [&] { return newcomer.entered.load(std::memory_order_acquire); });
  });
}

// Full hooks: a newcomer that keeps off a held lock does not claim it while the main thread
// announces it, and claims it after 20 ms of its own wait, however long the main thread waits.
void keeping_off_a_held_lock_lasts_20_ms(MainThreadFirst& t, Lock& lock) {
  Helper& first = t.holder(lock);
  if (!t.reach("the holder has the lock", [&] { return first.entered.load(std::memory_order_acquire); }))
    return;
  Helper& earlier = t.holder(lock);
  if (!t.reach("a helper claims the lock before the main thread comes", [&] { return lock.claimed(); }))
    return;
  t.hold_main_at_next_reading();
  t.main_enters_beside(lock, [&] {
    if (!t.reach("the main thread is held while it announces the lock", [&] { return t.main_is_held(); }))
      return;
    first.let_go();
    if (!t.reach("the earlier helper has the lock after the holder",
                 [&] { return earlier.entered.load(std::memory_order_acquire); }))
      return;
    Helper& newcomer = t.holder(lock);
    if (!t.reach("the newcomer keeps off", [&] {
          return lock.claimed() || newcomer.counts.yields.load(std::memory_order_acquire) >= 3;
        }))
      return;
    t.check(!lock.claimed(), "the newcomer claimed the lock the main thread announced");
    t.advance_clock(20);
    if (!t.reach("the newcomer claims the held lock after 20 ms", [&] { return lock.claimed(); })) return;
    earlier.let_go();
    if (!t.reach("the newcomer has the lock it claimed",
                 [&] { return newcomer.entered.load(std::memory_order_acquire); }))
      return;
    newcomer.let_go();
    t.resume_main();
  });
}

// The main thread spins for as long as its 20 ms last (here, the clock standing still, for four
// of its clock readings): a critical section's main thread reads the clock every 1024 rounds, under
// full hooks every 8 rounds behind another thread's claim, with 16 spin rounds for the others. A
// critical section's other waiter yields after its 500 rounds, before its third reading.
void the_main_thread_spins_and_another_thread_yields(MainThreadFirst& t, Lock& lock) {
  Helper& first = t.holder(lock);
  if (!t.reach("the holder has the lock", [&] { return first.entered.load(std::memory_order_acquire); }))
    return;
  if (t.family_ == Family::critical_sections) {
    Helper& other = t.passer(lock);
    if (!t.reach("the other waiter yields or reads the clock a third time", [&] {
          return other.counts.yields.load(std::memory_order_acquire) > 0 ||
                 other.counts.clock_reads.load(std::memory_order_acquire) >= 3;
        }))
      return;
    t.check(other.counts.yields.load(std::memory_order_acquire) > 0,
            "a thread other than the main one spun past its 500 rounds");
  } else if (t.family_ == Family::full_hooks) {
    t.passer(lock);
    if (!t.reach("another thread claims the lock before the main thread comes",
                 [&] { return lock.claimed(); }))
      return;
  }
  const int yields = t.main_yields();
  t.main_enters_beside(lock, [&] {
    if (!t.reach("the main thread reads the clock four times while it waits",
                 [&] { return t.main_reads() >= 4; }))
      return;
    t.check(t.main_yields() == yields, "the main thread yielded while its 20 ms lasted");
    first.let_go();
  });
}

// Critical sections and partial hooks: a spinning main thread, which reads the clock only every
// 1024 rounds, falls back once 20 ms have gone by (and not at 19): a critical section to the
// system's queue, a light one to yielding. Then it has the lock, its announcement withdrawn. The
// clock moves on from 19 ms by last_step, so that with a step above 1 no reading sees 20 exactly.
void the_main_thread_falls_back_past_19_ms(MainThreadFirst& t, Lock& lock, DWORD last_step) {
  Helper& first = t.holder(lock);
  if (!t.reach("the holder has the lock", [&] { return first.entered.load(std::memory_order_acquire); }))
    return;
  const int yields = t.main_yields();
  const auto fell_back = [&] { return t.fell_back(lock, yields); };
  t.main_enters_beside(lock, [&] {
    if (!t.reach("the main thread reads the clock three times while it spins",
                 [&] { return t.main_reads() >= 3; }))
      return;
    t.advance_clock(19);
    const int reads = t.main_reads();
    if (!t.reach("the main thread reads the clock at 19 ms", [&] { return t.main_reads() >= reads + 2; }))
      return;
    t.check(!fell_back(), "the main thread fell back before 20 ms");
    t.advance_clock(last_step);
    if (!t.reach("the main thread falls back once 20 ms have gone by", fell_back)) return;
    first.let_go();
  });
  t.check(main_thread_first::waited_for.load(std::memory_order_seq_cst) == nullptr,
          "the main thread that fell back kept its announcement after it had the lock");
}
void the_main_thread_falls_back_after_20_ms(MainThreadFirst& t, Lock& lock) {
  the_main_thread_falls_back_past_19_ms(t, lock, 1);
}
void the_main_thread_falls_back_when_its_clock_passes_20_ms(MainThreadFirst& t, Lock& lock) {
  the_main_thread_falls_back_past_19_ms(t, lock, 6);
}

// A thread that holds the lock re-enters it at once while the main thread waits for it.
void a_holder_reenters_at_once(MainThreadFirst& t, Lock& lock) {
  Helper& first = t.helper([&lock](Helper& self) {
    lock.enter();
    self.entered.store(true, std::memory_order_release);
    self.wait_for_go();
    lock.enter();
    lock.leave();
    lock.leave();
  });
  if (!t.reach("the holder has the lock", [&] { return first.entered.load(std::memory_order_acquire); }))
    return;
  t.main_enters_beside(lock, [&] {
    if (!t.reach("the main thread announces the lock", [&] { return MainThreadFirst::announced(lock); }))
      return;
    first.let_go();
    t.reach("the holder re-entered and left, the clock standing still",
            [&] { return first.done.load(std::memory_order_acquire); });
  });
}

// An entry the main thread makes without waiting, first or recursive, leaves no announcement.
void an_entry_without_waiting_leaves_no_announcement(MainThreadFirst& t, Lock& lock) {
  for (int depth = 1; depth <= 2; ++depth) {
    lock.enter();
    t.check(main_thread_first::waited_for.load(std::memory_order_seq_cst) == nullptr,
            depth == 1 ? "an entry of a free lock left an announcement"
                       : "a recursive entry left an announcement");
  }
  lock.leave();
  lock.leave();
  t.check(t.main_reads() == 0, "the main thread announced a lock it took at once");
}

// Full hooks: the waiting main thread claims the lock it announced; it never keeps off its own.
void the_main_thread_claims_the_lock_it_announced(MainThreadFirst& t, Lock& lock) {
  Helper& first = t.holder(lock);
  if (!t.reach("the holder has the lock", [&] { return first.entered.load(std::memory_order_acquire); }))
    return;
  t.main_enters_beside(lock, [&] {
    if (!t.reach("the main thread announces the lock", [&] { return MainThreadFirst::announced(lock); }))
      return;
    t.reach("the main thread claims the lock it announced, the clock standing still",
            [&] { return lock.claimed(); });
    first.let_go();
  });
}

// Full hooks: only the main thread announces. A helper waiting for another lock meanwhile leaves
// the main thread's announcement as it is, while it waits and after it has had its lock.
void only_the_main_thread_announces(MainThreadFirst& t, Lock& lock) {
  const std::unique_ptr<Lock> other_lock = t.make_lock();
  Lock& other = *other_lock;
  Helper& first = t.holder(lock);
  Helper& other_holder = t.holder(other);
  if (!t.reach("both locks are held", [&] {
        return first.entered.load(std::memory_order_acquire) &&
               other_holder.entered.load(std::memory_order_acquire);
      }))
    return;
  t.main_enters_beside(lock, [&] {
    if (!t.reach("the main thread announces the lock", [&] { return MainThreadFirst::announced(lock); }))
      return;
    Helper& waiter = t.helper([&other](Helper&) {
      other.enter();
      other.leave();
    });
    if (!t.reach("a helper waits for the other lock", [&] { return MainThreadFirst::waits(waiter, other); }))
      return;
    t.check(MainThreadFirst::announced(lock), "a waiting helper overwrote the main thread's announcement");
    other_holder.let_go();
    if (!t.reach("the helper has had the other lock",
                 [&] { return waiter.done.load(std::memory_order_acquire); }))
      return;
    t.check(MainThreadFirst::announced(lock),
            "a helper that had waited cleared the main thread's announcement");
    first.let_go();
  });
  t.finish();
}

// Critical sections: an override naming mode 10, by the lock's caller or by the lock itself, puts
// mode 10 in use, so that the lock it names reads as mode 10, not as mode 6, though the default
// mode is 2.
void an_override_naming_mode_10_puts_it_in_use(MainThreadFirst& t, bool by_object) {
  constexpr std::uint32_t caller = 0x00AB1230;
  CRITICAL_SECTION made_there, made_elsewhere;
  const std::string key =
      by_object ? "ObjectAddress = " + std::to_string(reinterpret_cast<std::uintptr_t>(&made_there))
                : "CallerAddress = 0xAB1230";
  const std::unique_ptr<TextSection> root = TextSection::parse_text(
      "Master = {\n}\nOverrideList = {\nCriticalSection = {\n" + key + "\nMode = 10\n}\n}\n");
  TextSection* const saved_root = settings_root;
  settings_root = root.get();
  settings::master.bHookCriticalSections = true;
  settings::master.bHookLightCriticalSections = false;
  settings::critical_sections.iDefaultMode = 2;
  install_lock_hooks();
  settings_root = saved_root;
  initialize_critical_section(&made_there, caller, 0, 1000, false);
  initialize_critical_section(&made_elsewhere, caller + 4, 0, 1000, false);
  t.check(cs_mode_of(&made_there) == 10, "the lock the override names does not read as mode 10");
  t.check(cs_mode_of(&made_elsewhere) == 2, "a lock the override does not name is not in the default mode");
  DeleteCriticalSection(&made_there);
  DeleteCriticalSection(&made_elsewhere);
}
void a_caller_override_naming_mode_10_puts_it_in_use(MainThreadFirst& t, Lock&) {
  an_override_naming_mode_10_puts_it_in_use(t, false);
}
void an_object_override_naming_mode_10_puts_it_in_use(MainThreadFirst& t, Lock&) {
  an_override_naming_mode_10_puts_it_in_use(t, true);
}

// The hand-off (the main thread spins 0 us here, so it blocks at once): a blocked main thread is
// woken by the holder's leave and takes the lock, while a helper that came meanwhile keeps off
// (held at one of its yields). The main thread announces the lock all the while and blocks once,
// for the whole keep-off bound.
void the_blocked_main_thread_is_handed_the_lock(MainThreadFirst& t, Lock& lock) {
  Helper& first = t.holder(lock);
  if (!t.reach("the holder has the lock", [&] { return first.entered.load(std::memory_order_acquire); }))
    return;
  t.main_enters_beside(lock, [&] {
    if (!t.reach("the main thread blocks", [&] { return main_in_block.load(std::memory_order_acquire); }))
      return;
    t.check(last_block_timeout.load(std::memory_order_acquire) == main_thread_first::keep_off_limit_ms,
            "the main thread blocked for other than its keep-off bound");
    t.check(MainThreadFirst::announced(lock), "the blocked main thread withdrew its announcement");
    Helper& newcomer = t.passer(lock);
    newcomer.counts.hold_at_yield.store(true, std::memory_order_release);
    if (!t.reach("the newcomer is held at a yield while it keeps off", [&] {
          return newcomer.entered.load(std::memory_order_acquire) ||
                 newcomer.counts.held.load(std::memory_order_acquire);
        }))
      return;
    first.let_go();
    if (!t.reach("the main thread, woken by the leave, has had the lock",
                 [&] { return t.main_left.load(std::memory_order_acquire); }))
      return;
    t.check(!newcomer.entered.load(std::memory_order_acquire), "the newcomer had the lock first");
    t.check(main_blocks.load(std::memory_order_acquire) == 1, "the main thread blocked more than once");
    SetEvent(newcomer.counts.resume);
    t.reach("the newcomer has the lock after the main thread",
            [&] { return newcomer.entered.load(std::memory_order_acquire); });
  });
}

// A leave between the main thread's last look at the lock and its block is not lost: the main
// thread is held at the clock reading that starts its block while the holder leaves; it then takes
// the free lock without blocking.
void a_leave_just_before_the_block_is_not_lost(MainThreadFirst& t, Lock& lock) {
  Helper& first = t.holder(lock);
  if (!t.reach("the holder has the lock", [&] { return first.entered.load(std::memory_order_acquire); }))
    return;
  t.hold_main_at_next_reading();
  t.main_enters_beside(lock, [&] {
    if (!t.reach("the main thread is held at the start of its wait", [&] { return t.main_is_held(); }))
      return;
    t.hold_main_at_next_reading();
    t.resume_main();
    if (!t.reach("the main thread is held as it starts to block",
                 [&] { return t.main_is_held() && t.main_reads() >= 2; }))
      return;
    first.let_go();
    if (!t.reach("the holder has left", [&] { return first.done.load(std::memory_order_acquire); })) return;
    t.resume_main();
    t.reach("the main thread has had the lock the holder left",
            [&] { return t.main_left.load(std::memory_order_acquire); });
  });
}

// A block ends at the keep-off bound: the main thread blocks for what is left of its 20 ms each
// time (20, 15, 1), spins again after a timeout, and at 20 ms falls back to the system's queue (not
// at 19). Then it has the lock, its announcement withdrawn.
void a_block_times_out_and_the_main_thread_falls_back(MainThreadFirst& t, Lock& lock) {
  Helper& first = t.holder(lock);
  if (!t.reach("the holder has the lock", [&] { return first.entered.load(std::memory_order_acquire); }))
    return;
  t.main_enters_beside(lock, [&] {
    const DWORD steps[] = {5, 14, 1};
    DWORD left = main_thread_first::keep_off_limit_ms;
    for (int block = 1; block <= 3; ++block) {
      if (!t.reach("the main thread blocks", [&] {
            return main_in_block.load(std::memory_order_acquire) &&
                   main_blocks.load(std::memory_order_acquire) == block;
          }))
        return;
      t.check(last_block_timeout.load(std::memory_order_acquire) == left,
              "the main thread blocked for other than what is left of its keep-off bound");
      t.check(!lock.queued(), "the main thread fell back before 20 ms");
      t.advance_clock(steps[block - 1]);
      left -= steps[block - 1];
      SetEvent(end_block_as_timeout);
    }
    if (!t.reach("the main thread falls back at 20 ms", [&] { return lock.queued(); })) return;
    t.check(main_blocks.load(std::memory_order_acquire) == 3, "the main thread blocked past 20 ms");
    first.let_go();
  });
  t.check(main_thread_first::waited_for.load(std::memory_order_seq_cst) == nullptr &&
              main_thread_first::blocked_on.load(std::memory_order_seq_cst) == nullptr,
          "the main thread that fell back kept its announcement after it had the lock");
}

// A block lasts until a leave wakes it, in every wait: the main thread waits twice in a row for a
// held lock, and in each wait it blocks once, its event not yet set, until the holder's leave.
void every_block_lasts_until_a_leave_wakes_it(MainThreadFirst& t, Lock& lock) {
  for (int wait = 1; wait <= 2 && !t.failed(); ++wait) {
    Helper& first = t.holder(lock);
    if (!t.reach("the holder has the lock", [&] { return first.entered.load(std::memory_order_acquire); }))
      return;
    t.main_left.store(false, std::memory_order_release);
    t.main_enters_beside(lock, [&] {
      if (!t.reach("the main thread blocks", [&] {
            return main_blocks.load(std::memory_order_acquire) >= wait &&
                   (main_in_block.load(std::memory_order_acquire) ||
                    blocks_already_woken.load(std::memory_order_acquire) > 0);
          }))
        return;
      t.check(blocks_already_woken.load(std::memory_order_acquire) == 0,
              "a block began already woken, so the main thread spun instead of sleeping");
      first.let_go();
    });
    t.check(main_blocks.load(std::memory_order_acquire) == wait,
            "the main thread blocked more than once a wait");
  }
}

// Every count stays exact with the hand-off or yielding: the main thread and three helpers add to one count
// under the lock (a read, a yield, a write), the main thread's blocks ending as the system's do.
void counts_stay_exact(MainThreadFirst& t, Lock& lock) {
  constexpr int main_entries = 3000, helper_entries = 3000, helpers = 3;
  blocks_pass_through.store(true, std::memory_order_release);
  int count = 0;
  const auto add = [&lock, &count] {
    lock.enter();
    const int read = count;
    if (read % 7 == 0) SwitchToThread();
    count = read + 1;
    lock.leave();
  };
  for (int i = 0; i < helpers; ++i)
    t.helper([&](Helper&) {
      for (int entry = 0; entry < helper_entries; ++entry) add();
    });
  for (int entry = 0; entry < main_entries; ++entry) add();
  t.finish();
  t.check(count == main_entries + helpers * helper_entries, "a count was lost under the lock");
}

// Yielding after 1000 us, the bound of the lock's own family (the other family's is 0, yielding at
// once): the main thread only spins while the performance counter stands at 0 and at 999 us of its
// wait (yielding neither way), and from 1000 us on it yields between its tries, the millisecond
// clock standing still, its announcement standing and the lock left to it.
void the_main_thread_yields_only_after_its_bound(MainThreadFirst& t, Lock& lock) {
  const bool critical_sections = t.family_ == Family::critical_sections;
  main_thread_first::cs_main_yield_microseconds = critical_sections ? 1000 : 0;
  main_thread_first::lcs_main_yield_microseconds = critical_sections ? 0 : 1000;
  Helper& first = t.holder(lock);
  if (!t.reach("the holder has the lock", [&] { return first.entered.load(std::memory_order_acquire); }))
    return;
  const int yields = t.main_yields();
  t.main_enters_beside(lock, [&] {
    if (!t.reach("the main thread reads the performance counter four times while it waits",
                 [&] { return t.main_counter_reads() >= 4; }))
      return;
    t.check(t.main_switches() == 0 && t.main_yields() == yields, "the main thread yielded at once");
    t.set_counter_to(999);
    const int reads = t.main_counter_reads();
    if (!t.reach("the main thread reads the counter at 999 us",
                 [&] { return t.main_counter_reads() >= reads + 2; }))
      return;
    t.check(t.main_switches() == 0 && t.main_yields() == yields, "the main thread yielded before 1000 us");
    t.set_counter_to(1000);
    if (!t.reach("the main thread yields between its tries at 1000 us",
                 [&] { return t.main_switches() >= 3; }))
      return;
    t.check(MainThreadFirst::announced(lock) && !lock.queued(),
            "the yielding main thread withdrew or queued");
    first.let_go();
  });
}

// Yielding, the main thread reads the clock at each of its rounds, so it falls back at its first round
// past 20 ms: the clock moves from 19 to 20 ms right after one of its readings, and it yields at
// most twice more (in the round that read 19 and in the one that reads 20) before it falls back.
void the_yielding_main_thread_falls_back_at_its_first_round_past_20_ms(MainThreadFirst& t, Lock& lock) {
  Helper& first = t.holder(lock);
  if (!t.reach("the holder has the lock", [&] { return first.entered.load(std::memory_order_acquire); }))
    return;
  const int yields = t.main_yields();
  t.main_enters_beside(lock, [&] {
    if (!t.reach("the main thread yields while it waits", [&] { return t.main_switches() >= 3; })) return;
    t.advance_clock(19);
    t.step_clock_after_next_main_reading(1);
    if (!t.reach("the clock reaches 20 ms right after a reading of the main thread",
                 [&] { return t.clock_stepped(); }))
      return;
    if (!t.reach("the main thread falls back once 20 ms have gone by",
                 [&] { return t.fell_back(lock, yields); }))
      return;
    t.check(t.main_switches() - main_switches_at_step.load(std::memory_order_acquire) <= 2,
            "the main thread yielded on past 20 ms before it fell back");
    first.let_go();
  });
}

struct NamedCase {
  const char* name;
  Case run;
};

const NamedCase critical_section_cases[] = {
    {"KeepingOffEndsWhenTheMainThreadHasTheLock", keeping_off_ends_when_the_main_thread_has_the_lock},
    {"KeepingOffLasts20Ms", keeping_off_lasts_20_ms},
    {"KeepingOffYields", keeping_off_yields},
    {"TheMainThreadSpinsAndAnotherThreadYieldsAfter500Rounds",
     the_main_thread_spins_and_another_thread_yields},
    {"TheMainThreadFallsBackToTheSystemsQueueAfter20MsAndWithdraws", the_main_thread_falls_back_after_20_ms},
    {"TheMainThreadFallsBackToTheSystemsQueueWhenItsClockPasses20Ms",
     the_main_thread_falls_back_when_its_clock_passes_20_ms},
    {"AHolderReentersAtOnce", a_holder_reenters_at_once},
    {"AnEntryWithoutWaitingLeavesNoAnnouncement", an_entry_without_waiting_leaves_no_announcement},
    {"ACallerOverrideNamingMode10PutsItInUse", a_caller_override_naming_mode_10_puts_it_in_use},
    {"AnObjectOverrideNamingMode10PutsItInUse", an_object_override_naming_mode_10_puts_it_in_use},
};

const NamedCase critical_section_hand_off_cases[] = {
    {"TheBlockedMainThreadIsHandedTheLockBeforeAHelperThatKeepsOff",
     the_blocked_main_thread_is_handed_the_lock},
    {"ALeaveJustBeforeTheBlockIsNotLost", a_leave_just_before_the_block_is_not_lost},
    {"ABlockTimesOutAndTheMainThreadFallsBackAt20Ms", a_block_times_out_and_the_main_thread_falls_back},
    {"EveryBlockLastsUntilALeaveWakesIt", every_block_lasts_until_a_leave_wakes_it},
    {"CountsStayExact", counts_stay_exact},
    {"AHolderReentersAtOnce", a_holder_reenters_at_once},
    {"AnEntryWithoutWaitingLeavesNoAnnouncement", an_entry_without_waiting_leaves_no_announcement},
};

// Yielding from the start (0 us) but where the case sets its own bound.
const NamedCase critical_section_yielding_cases[] = {
    {"TheMainThreadYieldsOnlyAfterItsBound", the_main_thread_yields_only_after_its_bound},
    {"TheMainThreadFallsBackToTheSystemsQueueAfter20MsAndWithdraws", the_main_thread_falls_back_after_20_ms},
    {"TheMainThreadFallsBackAtItsFirstRoundPast20Ms",
     the_yielding_main_thread_falls_back_at_its_first_round_past_20_ms},
    {"KeepingOffEndsWhenTheMainThreadHasTheLock", keeping_off_ends_when_the_main_thread_has_the_lock},
    {"CountsStayExact", counts_stay_exact},
    {"AHolderReentersAtOnce", a_holder_reenters_at_once},
};

const NamedCase partial_hooks_cases[] = {
    {"KeepingOffEndsWhenTheMainThreadHasTheLock", keeping_off_ends_when_the_main_thread_has_the_lock},
    {"KeepingOffLasts20Ms", keeping_off_lasts_20_ms},
    {"KeepingOffYields", keeping_off_yields},
    {"TheMainThreadSpins", the_main_thread_spins_and_another_thread_yields},
    {"TheMainThreadFallsBackToYieldingAfter20Ms", the_main_thread_falls_back_after_20_ms},
    {"TheMainThreadFallsBackToYieldingWhenItsClockPasses20Ms",
     the_main_thread_falls_back_when_its_clock_passes_20_ms},
    {"AHolderReentersAtOnce", a_holder_reenters_at_once},
    {"AnEntryWithoutWaitingLeavesNoAnnouncement", an_entry_without_waiting_leaves_no_announcement},
};

const NamedCase partial_hooks_yielding_cases[] = {
    {"TheMainThreadYieldsOnlyAfterItsBound", the_main_thread_yields_only_after_its_bound},
    {"TheMainThreadFallsBackToYieldingAfter20Ms", the_main_thread_falls_back_after_20_ms},
    {"TheMainThreadFallsBackAtItsFirstRoundPast20Ms",
     the_yielding_main_thread_falls_back_at_its_first_round_past_20_ms},
    {"KeepingOffEndsWhenTheMainThreadHasTheLock", keeping_off_ends_when_the_main_thread_has_the_lock},
    {"CountsStayExact", counts_stay_exact},
    {"AHolderReentersAtOnce", a_holder_reenters_at_once},
};

const NamedCase full_hooks_cases[] = {
    {"KeepingOffEndsWhenTheMainThreadHasTheLock", keeping_off_ends_when_the_main_thread_has_the_lock},
    {"KeepingOffAFreeLockLasts20Ms", keeping_off_lasts_20_ms},
    {"KeepingOffAHeldLockLasts20MsHoweverLongTheMainThreadWaits", keeping_off_a_held_lock_lasts_20_ms},
    {"KeepingOffYields", keeping_off_yields},
    {"ANewcomersFirstTryLeavesAFreeAnnouncedLockAlone", a_newcomer_leaves_a_free_announced_lock_alone},
    {"TheMainThreadSpinsBehindAnotherThreadsClaim", the_main_thread_spins_and_another_thread_yields},
    {"TheMainThreadClaimsTheLockItAnnounced", the_main_thread_claims_the_lock_it_announced},
    {"OnlyTheMainThreadAnnounces", only_the_main_thread_announces},
    {"AHolderReentersAtOnce", a_holder_reenters_at_once},
    {"AnEntryWithoutWaitingLeavesNoAnnouncement", an_entry_without_waiting_leaves_no_announcement},
};

const NamedCase full_hooks_yielding_cases[] = {
    {"TheMainThreadYieldsOnlyAfterItsBound", the_main_thread_yields_only_after_its_bound},
    {"TheMainThreadClaimsTheLockItAnnounced", the_main_thread_claims_the_lock_it_announced},
    {"KeepingOffEndsWhenTheMainThreadHasTheLock", keeping_off_ends_when_the_main_thread_has_the_lock},
    {"CountsStayExact", counts_stay_exact},
    {"AHolderReentersAtOnce", a_holder_reenters_at_once},
};

template <const NamedCase* cases>
std::string case_name(const ::testing::TestParamInfo<int>& info) {
  return cases[info.param].name;
}

class CriticalSectionsInMode10 : public MainThreadFirst {};
class CriticalSectionsInMode10WithHandOff : public MainThreadFirst {};
class PartialHooksInMode10 : public MainThreadFirst {};
class FullHooksInMode10 : public MainThreadFirst {};
class CriticalSectionsInMode10Yielding : public MainThreadFirst {};
class PartialHooksInMode10Yielding : public MainThreadFirst {};
class FullHooksInMode10Yielding : public MainThreadFirst {};

void yield_from_the_start() {
  main_thread_first::cs_main_yield_microseconds = 0;
  main_thread_first::lcs_main_yield_microseconds = 0;
}

}  // namespace

TEST_P(CriticalSectionsInMode10, KeepTheMainThreadFirst) {
  run_case(Family::critical_sections, critical_section_cases[GetParam()].run);
}
INSTANTIATE_TEST_SUITE_P(Cases, CriticalSectionsInMode10,
                         ::testing::Range(0, int(std::size(critical_section_cases))),
                         case_name<critical_section_cases>);

TEST_P(CriticalSectionsInMode10WithHandOff, KeepTheMainThreadFirst) {
  main_thread_first::main_spin_microseconds = 0;
  run_case(Family::critical_sections, critical_section_hand_off_cases[GetParam()].run);
}
INSTANTIATE_TEST_SUITE_P(Cases, CriticalSectionsInMode10WithHandOff,
                         ::testing::Range(0, int(std::size(critical_section_hand_off_cases))),
                         case_name<critical_section_hand_off_cases>);

TEST_P(PartialHooksInMode10, KeepTheMainThreadFirst) {
  run_case(Family::partial_hooks, partial_hooks_cases[GetParam()].run);
}
INSTANTIATE_TEST_SUITE_P(Cases, PartialHooksInMode10,
                         ::testing::Range(0, int(std::size(partial_hooks_cases))),
                         case_name<partial_hooks_cases>);

TEST_P(FullHooksInMode10, KeepTheMainThreadFirst) {
  run_case(Family::full_hooks, full_hooks_cases[GetParam()].run);
}
INSTANTIATE_TEST_SUITE_P(Cases, FullHooksInMode10, ::testing::Range(0, int(std::size(full_hooks_cases))),
                         case_name<full_hooks_cases>);

TEST_P(CriticalSectionsInMode10Yielding, KeepTheMainThreadFirst) {
  yield_from_the_start();
  run_case(Family::critical_sections, critical_section_yielding_cases[GetParam()].run);
}
INSTANTIATE_TEST_SUITE_P(Cases, CriticalSectionsInMode10Yielding,
                         ::testing::Range(0, int(std::size(critical_section_yielding_cases))),
                         case_name<critical_section_yielding_cases>);

TEST_P(PartialHooksInMode10Yielding, KeepTheMainThreadFirst) {
  yield_from_the_start();
  run_case(Family::partial_hooks, partial_hooks_yielding_cases[GetParam()].run);
}
INSTANTIATE_TEST_SUITE_P(Cases, PartialHooksInMode10Yielding,
                         ::testing::Range(0, int(std::size(partial_hooks_yielding_cases))),
                         case_name<partial_hooks_yielding_cases>);

TEST_P(FullHooksInMode10Yielding, KeepTheMainThreadFirst) {
  yield_from_the_start();
  run_case(Family::full_hooks, full_hooks_yielding_cases[GetParam()].run);
}
INSTANTIATE_TEST_SUITE_P(Cases, FullHooksInMode10Yielding,
                         ::testing::Range(0, int(std::size(full_hooks_yielding_cases))),
                         case_name<full_hooks_yielding_cases>);

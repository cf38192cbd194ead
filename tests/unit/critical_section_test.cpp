// The critical section replacements called as the game calls them, on real system critical
// sections and real threads: the mode in the spin count, adoption of locks made before the hooks,
// the suppressed mode, the stutter masks, spin counts the system drops or that are too large, and
// the fatal stop for an invalid mode.
#include "locks/critical_sections.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <mmsystem.h>

#include <atomic>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "config/text_section.h"
#include "locks/cs_words.h"
#include "locks/install_lock_hooks.h"
#include "locks/lock_overrides.h"
#include "locks/main_thread_first.h"
#include "locks/per_thread.h"
#include "locks/perf_data3.h"
#include "support/child_process.h"
#include "support/import_cell.h"

namespace {

// Settings and installed state as install_lock_hooks leaves them, restored after each test.
class CriticalSections : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::critical_sections = settings::CriticalSections{};
    settings::master = settings::Master{};
    cs_default_mode = 2;
    cs_main_first_in_use = true;  // as if the player had chosen mode 10 somewhere
    read_lock_overrides_from(nullptr);
  }
  void TearDown() override {
    settings::critical_sections = saved_settings_;
    settings::master = saved_master_;
    cs_default_mode = saved_mode_;
    cs_main_first_in_use = false;
    cs_layout = CsLayout::counting;
    cs_stutter_mask = saved_mask_;
    lcs_stutter_mask = saved_lcs_mask_;
    settings::light_critical_sections = saved_lcs_settings_;
    system_initialize_and_spin = &InitializeCriticalSectionAndSpinCount;
    read_lock_overrides_from(nullptr);
  }
  static std::uint32_t spin_of(const CRITICAL_SECTION& cs) {
    return static_cast<std::uint32_t>(cs.SpinCount);
  }
  static void overrides(const std::vector<std::string>& entries) {
    std::string text = "OverrideList = {\n";
    for (const std::string& entry : entries) text += entry + "\n";
    text += "}\n";
    static std::unique_ptr<TextSection> tree;
    tree = TextSection::parse_text(text);
    read_lock_overrides_from(tree.get());
  }

 private:
  settings::CriticalSections saved_settings_ = settings::critical_sections;
  settings::Master saved_master_ = settings::master;
  std::int32_t saved_mode_ = cs_default_mode;
  std::uint32_t saved_mask_ = cs_stutter_mask;
  std::uint32_t saved_lcs_mask_ = lcs_stutter_mask;
  settings::LightCriticalSections saved_lcs_settings_ = settings::light_critical_sections;
};

// A thread that takes the lock, holds it until told, then leaves.
class Holder {
 public:
  explicit Holder(CRITICAL_SECTION* cs) : cs_(cs) {
    entered_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    release_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    thread_ = CreateThread(nullptr, 0, &run, this, 0, nullptr);
    WaitForSingleObject(entered_, INFINITE);
  }
  ~Holder() {
    SetEvent(release_);
    WaitForSingleObject(thread_, INFINITE);
    for (HANDLE handle : {thread_, entered_, release_}) CloseHandle(handle);
  }

 private:
  static DWORD WINAPI run(void* parameter) {
    auto* self = static_cast<Holder*>(parameter);
    cs_enter(self->cs_);
    SetEvent(self->entered_);
    WaitForSingleObject(self->release_, INFINITE);
    cs_leave(self->cs_);
    return 0;
  }
  CRITICAL_SECTION* cs_;
  HANDLE entered_, release_, thread_;
};

// This program's own import cells, which Vorlane's code calls the system through; a test points
// one elsewhere for its duration.
extern "C" void* import_Sleep __asm__("__imp__Sleep@4");
extern "C" void* import_EnterCriticalSection __asm__("__imp__EnterCriticalSection@4");
extern "C" void* import_TryEnterCriticalSection __asm__("__imp__TryEnterCriticalSection@4");
extern "C" void* import_timeGetTime __asm__("__imp__timeGetTime@0");
int sleeps = 0;
void WINAPI counted_sleep(DWORD) {
  ++sleeps;
}

class CountedSleep {
 public:
  CountedSleep() : cell_(import_Sleep, reinterpret_cast<void*>(&counted_sleep)) {}

 private:
  ImportCell cell_;
};

// Holds the first thread other than the test's own that calls Sleep, until released: a thread
// keeping off a mode 10 lock yields through Sleep(0), so it is held there while it keeps off.
class SleepHold {
 public:
  SleepHold() {
    active = this;
    cell_ = std::make_unique<ImportCell>(import_Sleep, reinterpret_cast<void*>(&held_sleep));
  }
  ~SleepHold() {
    release();
    cell_.reset();
    active = nullptr;
    for (HANDLE handle : {held, go_}) CloseHandle(handle);
  }
  void release() { SetEvent(go_); }
  const HANDLE held = CreateEventA(nullptr, TRUE, FALSE, nullptr);

 private:
  using SleepFn = void(WINAPI*)(DWORD);
  static void WINAPI held_sleep(DWORD milliseconds) {
    SleepHold* self = active;
    if (GetCurrentThreadId() != self->test_thread_ &&
        !self->taken_.exchange(true, std::memory_order_acq_rel)) {
      SetEvent(self->held);
      WaitForSingleObject(self->go_, INFINITE);
      return;
    }
    reinterpret_cast<SleepFn>(self->cell_->saved())(milliseconds);
  }
  static inline SleepHold* active = nullptr;
  const DWORD test_thread_ = GetCurrentThreadId();
  const HANDLE go_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> taken_{false};
  std::unique_ptr<ImportCell> cell_;
};

// A game thread (not the main one) that enters a lock once, plain or profiled, and leaves it. A
// SleepHold that holds it must be released before the entry ends.
class EntryOnAGameThread {
 public:
  EntryOnAGameThread(CRITICAL_SECTION* cs, bool profiled) : cs_(cs), profiled_(profiled) {
    thread_ = CreateThread(nullptr, 0, &run, this, 0, nullptr);
  }
  ~EntryOnAGameThread() {
    WaitForSingleObject(thread_, INFINITE);
    for (HANDLE handle : {thread_, entered_}) CloseHandle(handle);
  }
  // Waits until the thread is held in its Sleep or has entered: true when it was held first.
  bool kept_off_before_entering(const SleepHold& hold) {
    const HANDLE either[] = {hold.held, entered_};
    return WaitForMultipleObjects(2, either, FALSE, INFINITE) == WAIT_OBJECT_0;
  }

 private:
  static DWORD WINAPI run(void* parameter) {
    auto* self = static_cast<EntryOnAGameThread*>(parameter);
    self->profiled_ ? cs_enter_profiled(self->cs_) : cs_enter(self->cs_);
    SetEvent(self->entered_);
    cs_leave(self->cs_);
    return 0;
  }
  CRITICAL_SECTION* cs_;
  bool profiled_;
  HANDLE entered_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread_;
};

BOOL WINAPI initialize_dropping_spin(CRITICAL_SECTION* cs, DWORD spin) {
  const BOOL result = InitializeCriticalSectionAndSpinCount(cs, spin);
  SetCriticalSectionSpinCount(cs, 0);  // what a one-processor system keeps
  return result;
}

}  // namespace

TEST_F(CriticalSections, InitializeWithFairDefaultAndSpin500GivesTheSystemSpinCount498) {
  settings::critical_sections.iDefaultSpin = 500;
  CRITICAL_SECTION cs;
  cs_initialize(&cs);
  EXPECT_EQ(spin_of(cs), 498u);
  cs_enter(&cs);
  EXPECT_EQ(cs.RecursionCount, 1);
  cs_leave(&cs);
  EXPECT_EQ(cs.LockCount, -1);
  cs_delete(&cs);
}

TEST_F(CriticalSections, LocksMadeBeforeTheHooksAreAdoptedAtFirstEntryKeepingTheirSpinCounts) {
  struct Case {
    DWORD system_spin;
    std::uint32_t after_first_entry;
  } cases[] = {{1000, 1002}, {1500, 1498}, {4001, 4001}, {0, 498}};
  for (const Case& c : cases) {
    CRITICAL_SECTION cs;
    InitializeCriticalSectionAndSpinCount(&cs, c.system_spin);
    EXPECT_EQ(cs_try_enter(&cs), TRUE);  // trying does not adopt
    cs_leave(&cs);
    EXPECT_EQ(spin_of(cs), c.system_spin);
    cs_enter(&cs);
    EXPECT_EQ(spin_of(cs), c.after_first_entry) << "made with " << c.system_spin;
    EXPECT_EQ(cs.RecursionCount, 1);
    cs_leave(&cs);
    EXPECT_EQ(cs.LockCount, -1);
    DeleteCriticalSection(&cs);
  }
}

TEST_F(CriticalSections, AdoptionWaitsForTheThreadThatHoldsTheLock) {
  CRITICAL_SECTION cs;
  InitializeCriticalSectionAndSpinCount(&cs, 1000);
  {
    Holder holder(&cs);  // enters it first: adopted by the holder
    EXPECT_EQ(cs_mode_of(&cs), 2);
  }
  cs_enter(&cs);
  cs_leave(&cs);
  EXPECT_EQ(spin_of(cs), 1002u);
  DeleteCriticalSection(&cs);
}

TEST_F(CriticalSections, ASpinCountSetLaterBySetCriticalSectionSpinCountRewritesTheMode) {
  CRITICAL_SECTION cs;
  cs_initialize_and_spin(&cs, 1000);
  EXPECT_EQ(cs_mode_of(&cs), 2);
  SetCriticalSectionSpinCount(&cs, 4001);
  EXPECT_EQ(cs_mode_of(&cs), 1);
  SetCriticalSectionSpinCount(&cs, 2000);  // low bits 0: no mode, adopted again at the next entry
  cs_enter(&cs);
  cs_leave(&cs);
  EXPECT_EQ(spin_of(cs), 2002u);
  cs_delete(&cs);
}

TEST_F(CriticalSections, ASystemThatDropsTheSpinCountStillKeepsTheModeFromCreation) {
  system_initialize_and_spin = &initialize_dropping_spin;
  CRITICAL_SECTION plain, overridden;
  char address[16];
  std::snprintf(address, sizeof address, "0x%X",
                static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(&overridden)));
  overrides({"CriticalSection = {", std::string("ObjectAddress = ") + address, "Mode = 5", "}"});
  EXPECT_EQ(cs_initialize_and_spin(&plain, 1000), TRUE);
  EXPECT_EQ(spin_of(plain), 2u);
  cs_initialize(&overridden);
  EXPECT_EQ(spin_of(overridden), 5u);  // the override logged at creation holds
  DeleteCriticalSection(&plain);
  DeleteCriticalSection(&overridden);
}

TEST_F(CriticalSections, SpinCountsStayWithinTheSystemBitsAndNegativeOnesBecomeZero) {
  struct Case {
    std::int32_t spin;
    std::uint32_t stored;
  } cases[] = {
      {0x7FFFFFFF, 0x00FFFFFA}, {0x01000000, 0x00FFFFFA}, {-5, 2}, {0x00FFFFFF, 0x00FFFFFA}, {9, 10}};
  for (const Case& c : cases) {
    CRITICAL_SECTION cs;
    cs_initialize_and_spin(&cs, static_cast<DWORD>(c.spin));
    EXPECT_EQ(spin_of(cs), c.stored) << c.spin;
    DeleteCriticalSection(&cs);
    settings::critical_sections.iDefaultSpin = c.spin;
    cs_initialize(&cs);
    EXPECT_EQ(spin_of(cs), c.stored) << "default " << c.spin;
    DeleteCriticalSection(&cs);
  }
}

TEST_F(CriticalSections, AdoptionKeepsTheFlagByteAboveTheSpinCount) {
  CRITICAL_SECTION cs;
  InitializeCriticalSectionAndSpinCount(&cs, 1000);
  SetCriticalSectionSpinCount(&cs, 0x05000000 | 1000);
  cs_enter(&cs);
  cs_leave(&cs);
  EXPECT_EQ(spin_of(cs), 0x05000000u | 1002u);
  SetCriticalSectionSpinCount(&cs, 1000);
  DeleteCriticalSection(&cs);
}

TEST_F(CriticalSections, SuppressedLocksNeverBlockLeaveDoesNothingAndTryEnterSucceedsForManyThreads) {
  for (const bool profiled : {false, true}) {
    for (const bool held : {false, true}) {
      CRITICAL_SECTION cs;
      InitializeCriticalSectionAndSpinCount(&cs, 1000);
      set_spin_and_mode(&cs, 1000, 5);
      // Held by the test's thread through the system: a real enter anywhere would block for good.
      if (held) EnterCriticalSection(&cs);
      struct Shared {
        CRITICAL_SECTION* cs;
        bool profiled;
        volatile LONG try_failures = 0;
      } shared{&cs, profiled};
      constexpr int count = 8;
      HANDLE threads[count];
      for (HANDLE& thread : threads)
        thread = CreateThread(
            nullptr, 0,
            [](void* parameter) WINAPI -> DWORD {
              auto* s = static_cast<Shared*>(parameter);
              for (int i = 0; i < 2000; ++i) {
                s->profiled ? cs_enter_profiled(s->cs) : cs_enter(s->cs);
                if (!cs_try_enter(s->cs)) InterlockedIncrement(&s->try_failures);
                if (i % 16 == 0) Sleep(0);
                cs_leave(s->cs);
                cs_leave(s->cs);
              }
              return 0;
            },
            &shared, 0, nullptr);
      EXPECT_EQ(WaitForMultipleObjects(count, threads, TRUE, 60000), WAIT_OBJECT_0);
      for (HANDLE thread : threads) CloseHandle(thread);
      EXPECT_EQ(shared.try_failures, 0);
      EXPECT_EQ(cs.RecursionCount, held ? 1 : 0) << "profiled " << profiled << " held " << held;
      EXPECT_EQ(cs.LockCount, held ? 0 : -1);
      if (held) LeaveCriticalSection(&cs);
      DeleteCriticalSection(&cs);
    }
  }
}

TEST_F(CriticalSections, StutterMasksFollowTheLevelModulo32) {
  struct Case {
    std::int32_t level;
    std::uint32_t mask;
  } cases[] = {{0, 0}, {32, 0}, {4, 15}, {31, 0x7FFFFFFFu}, {33, 1}, {-1, 0x7FFFFFFFu}};
  for (const Case& c : cases) EXPECT_EQ(stutter_mask_for(c.level), c.mask) << c.level;
}

// 256 decisions see every value of the thread's 8-bit counter once: a level of L yields at 256 / 2^L
// of them, and from level 8 up only at the counter's 0 (it is widened with its sign).
TEST_F(CriticalSections, Mode3StuttersAtTheLevelOfCriticalSectionsNotOfLightCriticalSections) {
  struct Case {
    std::int32_t level, light_level;
    int yields;
  } cases[] = {{2, 0, 64}, {0, 2, 256}, {32, 5, 256}, {31, 0, 1}, {8, 0, 1}, {7, 0, 2}};
  settings::master.bHookCriticalSections = false;  // install_lock_hooks computes the masks only
  settings::master.bHookLightCriticalSections = false;
  for (const Case& c : cases) {
    settings::critical_sections.iStutterLevel = c.level;
    settings::light_critical_sections.iStutterLevel = c.light_level;
    install_lock_hooks();
    CRITICAL_SECTION in_hand_off{};  // nobody owns it and one thread is queued: a hand-off for good
    in_hand_off.LockCount = 0;
    sleeps = 0;
    {
      CountedSleep counted;
      for (int i = 0; i < 256; ++i) stutter_yield(&in_hand_off);
    }
    // Each yield is Sleep(0), then Sleep(1) as the hand-off goes on.
    EXPECT_EQ(sleeps, 2 * c.yields) << "levels " << c.level << " and " << c.light_level;
  }
}

namespace {

struct Counted {
  CRITICAL_SECTION* cs;
  bool profiled;
  std::uint32_t counter = 0;
};
constexpr int counted_rounds = 3000;

DWORD WINAPI count_under_lock(void* parameter) {
  auto* s = static_cast<Counted*>(parameter);
  for (int i = 0; i < counted_rounds; ++i) {
    s->profiled ? cs_enter_profiled(s->cs) : cs_enter(s->cs);
    const std::uint32_t seen = *static_cast<volatile std::uint32_t*>(&s->counter);
    if (i % 7 == 0) Sleep(0);
    if (i % 5 == 0) {  // recursion
      cs_enter(s->cs);
      cs_leave(s->cs);
    }
    *static_cast<volatile std::uint32_t*>(&s->counter) = seen + 1;
    cs_leave(s->cs);
  }
  return 0;
}

}  // namespace

// One case per mode and entry, so the cases run side by side: each is a contended run of its own,
// six game threads and the main thread (this one) on one lock.
struct CountedMode {
  std::int32_t mode;
  bool profiled;
};
const CountedMode counted_modes[] = {{1, false}, {1, true}, {2, false}, {2, true}, {3, false},  {3, true},
                                     {6, false}, {6, true}, {7, false}, {7, true}, {10, false}, {10, true}};

class CriticalSectionModes : public CriticalSections, public ::testing::WithParamInterface<int> {};

TEST_P(CriticalSectionModes, InEveryModeButSuppressedEveryProtectedCountIsExact) {
  const CountedMode& c = counted_modes[GetParam()];
  cs_default_mode = c.mode;
  cs_stutter_mask = 0;  // stutter at every hand-off
  CRITICAL_SECTION cs;
  cs_initialize_and_spin(&cs, 100);
  Counted shared{&cs, c.profiled};
  constexpr int count = 6;
  HANDLE threads[count];
  for (HANDLE& thread : threads) thread = CreateThread(nullptr, 0, &count_under_lock, &shared, 0, nullptr);
  count_under_lock(&shared);
  EXPECT_EQ(WaitForMultipleObjects(count, threads, TRUE, INFINITE), WAIT_OBJECT_0);
  for (HANDLE thread : threads) CloseHandle(thread);
  EXPECT_EQ(shared.counter, static_cast<std::uint32_t>((count + 1) * counted_rounds));
  EXPECT_EQ(cs.LockCount, -1);
  cs_delete(&cs);
}

INSTANTIATE_TEST_SUITE_P(Cases, CriticalSectionModes, ::testing::Range(0, int(std::size(counted_modes))),
                         [](const ::testing::TestParamInfo<int>& info) {
                           const CountedMode& c = counted_modes[info.param];
                           return "Mode" + std::to_string(c.mode) + (c.profiled ? "Profiled" : "");
                         });

// Bit 4 of a mode 6 lock's count is cleared only while mode 10 is in use, where it would name
// mode 10; otherwise the count is the requested one with the mode in its low three bits.
TEST_F(CriticalSections, Mode10IsStoredAsMode6WithBit4SetAndMode6ClearsBit4OnlyWhileMode10IsInUse) {
  struct Case {
    std::int32_t mode;
    bool mode10_in_use;
    DWORD spin;
    std::uint32_t spin_count;
  } cases[] = {{10, true, 1000, 1022},        {6, true, 1000, 1006},  {10, true, 1016, 1022},
               {6, true, 1016, 1006},         {2, true, 1016, 1018},  {10, true, 8, 30},
               {6, true, 0xFFFFF8, 0xFFFFEE}, {6, false, 1016, 1022}, {6, false, 1000, 1006},
               {6, false, 0xFFFFF8, 0xFFFFFE}};
  for (const Case& c : cases) {
    cs_default_mode = c.mode;
    cs_main_first_in_use = c.mode10_in_use;
    CRITICAL_SECTION made, adopted;
    cs_initialize_and_spin(&made, c.spin);
    InitializeCriticalSectionAndSpinCount(&adopted, c.spin);
    cs_enter(&adopted);
    cs_leave(&adopted);
    for (CRITICAL_SECTION* cs : {&made, &adopted}) {
      EXPECT_EQ(spin_of(*cs) & cs_spin_bits, c.spin_count)
          << "mode " << c.mode << " spin " << c.spin << " mode 10 in use " << c.mode10_in_use;
      EXPECT_EQ(cs_mode_of(cs), c.mode) << "mode " << c.mode << " spin " << c.spin;
    }
    cs_delete(&made);
    DeleteCriticalSection(&adopted);
  }
}

// Bit 4 means mode 10 only once the player has named mode 10: a lock the game made before the hooks
// with a spin count ending in binary 10110 is otherwise in mode 6, as its low three bits say.
TEST_F(CriticalSections, ALockMadeWithSpinCount22IsInMode10OnlyWhenThePlayerChoseMode10) {
  CRITICAL_SECTION made_by_the_game;
  InitializeCriticalSectionAndSpinCount(&made_by_the_game, 22);
  struct Case {
    std::int32_t default_mode, mode;
  } cases[] = {{2, 6}, {6, 6}, {10, 10}};
  settings::master.bHookCriticalSections = false;  // install_lock_hooks decides, writes no slot
  settings::master.bHookLightCriticalSections = false;
  for (const Case& c : cases) {
    settings::critical_sections.iDefaultMode = c.default_mode;
    install_lock_hooks();
    EXPECT_EQ(cs_mode_of(&made_by_the_game), c.mode) << "default mode " << c.default_mode;
  }
  DeleteCriticalSection(&made_by_the_game);
}

// The main thread waits while a game thread holds the lock; a second game thread that comes while
// the main thread is waiting keeps off the lock, so the main thread has it next unless the second
// thread has kept off for its whole allowance.
TEST_F(CriticalSections, InMode10ThreadsComingWhileTheMainThreadWaitsGetTheLockAfterIt) {
  cs_default_mode = 10;
  CRITICAL_SECTION cs;
  cs_initialize_and_spin(&cs, 100);
  struct Race {
    CRITICAL_SECTION* cs;
    std::atomic<int> taken{0};
    std::atomic<bool> latecomer_started{false};
    DWORD latecomer_waited = 0;
    HANDLE latecomer = nullptr;
  } race{&cs};
  auto holder = std::make_unique<Holder>(&cs);
  HANDLE releaser = CreateThread(
      nullptr, 0,
      [](void* parameter) WINAPI -> DWORD {
        auto* r = static_cast<Race*>(parameter);
        while (!main_thread_first::main_waits_for(r->cs)) Sleep(0);
        r->latecomer = CreateThread(
            nullptr, 0,
            [](void* p) WINAPI -> DWORD {
              auto* r = static_cast<Race*>(p);
              const DWORD from = timeGetTime();
              r->latecomer_started.store(true, std::memory_order_release);
              cs_enter(r->cs);
              r->latecomer_waited = timeGetTime() - from;
              r->taken.fetch_add(1, std::memory_order_acq_rel);
              cs_leave(r->cs);
              return 0;
            },
            r, 0, nullptr);
        while (!r->latecomer_started.load(std::memory_order_acquire)) Sleep(0);
        Sleep(10);  // time for the latecomer to reach the lock: without keeping off it would queue
        return 0;
      },
      &race, 0, nullptr);
  std::thread release_holder([&] {
    WaitForSingleObject(releaser, INFINITE);
    holder.reset();
  });
  cs_enter(&cs);
  const int main_place = race.taken.fetch_add(1, std::memory_order_acq_rel);
  cs_leave(&cs);
  release_holder.join();
  CloseHandle(releaser);
  WaitForSingleObject(race.latecomer, INFINITE);
  CloseHandle(race.latecomer);
  EXPECT_TRUE(main_place == 0 || race.latecomer_waited >= main_thread_first::keep_off_limit_ms)
      << "the latecomer had the lock first after " << race.latecomer_waited << " ms";
  EXPECT_EQ(race.taken.load(), 2);
  EXPECT_EQ(main_thread_first::waited_for.load(), nullptr);
  cs_delete(&cs);
}

// Whatever the main thread does, a thread keeps off a lock only for a bounded time.
TEST_F(CriticalSections, AThreadKeepsOffALockTheMainThreadNeverTakesOnlyForItsAllowance) {
  int lock = 0;
  main_thread_first::waited_for.store(&lock, std::memory_order_seq_cst);
  std::thread other([&] { main_thread_first::keep_off(&lock); });
  other.join();
  main_thread_first::waited_for.store(nullptr, std::memory_order_seq_cst);
}

DWORD WINAPI still_clock() {
  return 0x1000;
}

// The main thread announces a mode 10 lock while it spins for it outside the system's queue, so
// the lock may lie free; a game thread that comes then keeps off it, profiled or not. The clock
// stands still, so however late the thread runs its allowance has not run out.
TEST_F(CriticalSections, InMode10AGameThreadKeepsOffAFreeLockTheMainThreadWaitsForAlsoWhenProfiled) {
  cs_default_mode = 10;
  for (const bool profiled : {false, true}) {
    CRITICAL_SECTION cs;
    cs_initialize_and_spin(&cs, 100);
    main_thread_first::waited_for.store(&cs, std::memory_order_seq_cst);
    {
      ImportCell clock(import_timeGetTime, reinterpret_cast<void*>(&still_clock));
      SleepHold hold;
      EntryOnAGameThread entry(&cs, profiled);
      EXPECT_TRUE(entry.kept_off_before_entering(hold)) << "profiled " << profiled;
      EXPECT_EQ(cs.LockCount, -1) << "profiled " << profiled;
      main_thread_first::waited_for.store(nullptr, std::memory_order_seq_cst);
      hold.release();
    }
    EXPECT_EQ(cs.LockCount, -1);
    cs_delete(&cs);
  }
}

namespace {

// The system's EnterCriticalSection raising (low memory, older Windows) for one lock on the main
// thread, seen from Vorlane's code: its frames are left as an exception would leave them.
void* raise_point[5];
CRITICAL_SECTION* raising_lock = nullptr;
void* real_enter = nullptr;

void WINAPI enter_raising(CRITICAL_SECTION* cs) {
  if (cs == raising_lock) __builtin_longjmp(raise_point, 1);
  reinterpret_cast<void(WINAPI*)(CRITICAL_SECTION*)>(real_enter)(cs);
}

__attribute__((noinline)) void enter_until_the_system_raises(CRITICAL_SECTION* cs) {
  raising_lock = cs;
  ImportCell cell(import_EnterCriticalSection, reinterpret_cast<void*>(&enter_raising));
  real_enter = cell.saved();
  if (__builtin_setjmp(raise_point) == 0) cs_enter(cs);
  raising_lock = nullptr;
}

}  // namespace

// The main thread's wait for a held mode 10 lock ends in the system's queue after its spinning
// rounds; when the system's enter raises there, the announcement outlives the wait. The main
// thread's next entry of any mode 10 lock clears it, so game threads stop keeping off that lock.
TEST_F(CriticalSections, InMode10AnAnnouncementLeftByARaisingSystemEnterEndsAtTheMainThreadsNextEntry) {
  cs_default_mode = 10;
  CRITICAL_SECTION raising, other;
  cs_initialize_and_spin(&raising, 100);
  cs_initialize_and_spin(&other, 100);
  {
    Holder holder(&raising);
    enter_until_the_system_raises(&raising);
  }
  ASSERT_TRUE(main_thread_first::main_waits_for(&raising));  // what the raise left behind
  cs_enter(&other);
  cs_leave(&other);
  {
    SleepHold hold;
    EntryOnAGameThread entry(&raising, false);
    EXPECT_FALSE(entry.kept_off_before_entering(hold));
    hold.release();
  }
  main_thread_first::waited_for.store(nullptr, std::memory_order_seq_cst);
  cs_delete(&raising);
  cs_delete(&other);
}

namespace {

// One lock run as Windows since Vista runs it (the lock_bit layout of cs_words.h) by stand-ins for
// the system's TryEnterCriticalSection and EnterCriticalSection; other locks go to the system. A
// released lock goes to whoever tries it first; the model's enter, which the system would queue,
// records that it was called and has the lock at once. The clock stands still until the lock is
// released, then jumps, so a waiter's rounds run out only after the lock has come free.
class LockBitModel {
 public:
  explicit LockBitModel(std::int32_t mode) {
    saved_try_enter = try_enter_cell_.saved();
    saved_enter = enter_cell_.saved();
    active = this;
    cs.LockCount = -1 - 4 * 2 - 1;  // held, two waiting
    cs.RecursionCount = 1;
    cs.OwningThread = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(GetCurrentThreadId() + 4));
    cs.SpinCount = cs_spin_word(100, mode);
    cs_layout = CsLayout::lock_bit;
  }
  ~LockBitModel() { active = nullptr; }
  // The owner leaves: one waiter is woken, the other still waits.
  void release_to_the_waiters() {
    cs.OwningThread = nullptr;
    cs.RecursionCount = 0;
    InterlockedExchangeAdd(&cs.LockCount, 1 + 4 - 2);  // full barrier, before the clock moves
    released.store(true, std::memory_order_release);
  }
  bool owned_by_this_thread() const {
    return cs.OwningThread == reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(GetCurrentThreadId()));
  }

  CRITICAL_SECTION cs{};
  bool queued = false;

 private:
  static BOOL WINAPI try_enter(CRITICAL_SECTION* lock) {
    if (!active || lock != &active->cs) return system_try_enter(lock);
    const LONG seen = lock->LockCount;
    // Full barrier: the model's lock bit is the lock.
    if (!(seen & 1) || InterlockedCompareExchange(&lock->LockCount, seen - 1, seen) != seen) return FALSE;
    take(lock);
    return TRUE;
  }
  static void WINAPI enter(CRITICAL_SECTION* lock) {
    if (!active || lock != &active->cs) return system_enter(lock);
    active->queued = true;
    InterlockedAnd(&lock->LockCount, ~1L);  // full barrier
    take(lock);
  }
  static void take(CRITICAL_SECTION* lock) {
    lock->OwningThread = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(GetCurrentThreadId()));
    lock->RecursionCount = 1;
  }
  static DWORD WINAPI clock() {
    return active && active->released.load(std::memory_order_acquire) ? 100000 : 0;
  }
  static BOOL system_try_enter(CRITICAL_SECTION* lock) {
    return reinterpret_cast<BOOL(WINAPI*)(CRITICAL_SECTION*)>(saved_try_enter)(lock);
  }
  static void system_enter(CRITICAL_SECTION* lock) {
    reinterpret_cast<void(WINAPI*)(CRITICAL_SECTION*)>(saved_enter)(lock);
  }

  static inline LockBitModel* active = nullptr;
  static inline void* saved_try_enter = nullptr;
  static inline void* saved_enter = nullptr;
  std::atomic<bool> released{false};
  ImportCell try_enter_cell_{import_TryEnterCriticalSection, reinterpret_cast<void*>(&try_enter)};
  ImportCell enter_cell_{import_EnterCriticalSection, reinterpret_cast<void*>(&enter)};
  ImportCell clock_cell_{import_timeGetTime, reinterpret_cast<void*>(&clock)};
};

}  // namespace

// Where the system lets any thread take a released lock, the main thread waiting for a mode 10 lock
// takes it as soon as it is released, ahead of the threads queued in the system: it never queues
// behind them.
TEST_F(CriticalSections, InMode10TheMainThreadTakesAReleasedLockThatHasWaitersWhereTheSystemLetsItIn) {
  LockBitModel model(10);
  std::thread owner([&] {
    while (!main_thread_first::main_waits_for(&model.cs)) Sleep(0);
    model.release_to_the_waiters();
  });
  cs_enter(&model.cs);
  owner.join();
  EXPECT_FALSE(model.queued);
  EXPECT_TRUE(model.owned_by_this_thread());
  EXPECT_EQ(model.cs.LockCount, -1 - 4 - 1 - 2);  // held, one waiting, the woken one not yet in
  EXPECT_EQ(main_thread_first::waited_for.load(), nullptr);
}

// The profile's contention counts the threads waiting when the wait began, in either layout.
TEST_F(CriticalSections, WithProfilingAWaitRecordsTheThreadsWaitingAlsoWhereTheSystemCountsThemApart) {
  PerThread* thread = PerThread::get();
  for (int attempt = 0; attempt < 64; ++attempt) {  // until the record stays in the thread's buffer
    const std::uint32_t before = thread->wait_buffer ? thread->wait_buffer->count : 0;
    LockBitModel model(2);
    model.cs.LockCount = -1 - 4 * 5 - 1;  // held, five waiting
    cs_enter_profiled(&model.cs);
    EXPECT_TRUE(model.queued);
    if (thread->wait_buffer->count != before + 1) continue;  // a long wait moved the records on
    EXPECT_EQ(thread->wait_buffer->records[before].contention, 5);
    return;
  }
  ADD_FAILURE() << "every wait was long enough to move the thread's records";
}

TEST_F(CriticalSections, WithProfilingAnUncontendedEntryRecordsNothing) {
  CRITICAL_SECTION cs;
  cs_initialize_and_spin(&cs, 1000);
  PerThread* thread = PerThread::get();
  const std::uint32_t before = thread->wait_buffer ? thread->wait_buffer->count : 0;
  for (int i = 0; i < 10; ++i) {
    cs_enter_profiled(&cs);
    cs_leave(&cs);
  }
  EXPECT_EQ(thread->wait_buffer ? thread->wait_buffer->count : 0, before);
  cs_delete(&cs);
}

// Child bodies: run only by the tests below, in a folder of their own.
class CriticalSectionsChild : public CriticalSections {};

TEST_F(CriticalSectionsChild, DISABLED_OverrideGivingMode4) {
  overrides({"CriticalSection = {", "CallerAddress = 0x401234", "Mode = 4", "}"});
  CRITICAL_SECTION cs;
  initialize_critical_section(&cs, 0x401234, 0, 500, false);
}

TEST(CriticalSectionsFatal, AnOverrideGivingMode4EndsTheProcessWhenTheLockIsCreated) {
  const std::string folder = scratch_folder();
  const ChildResult child = run_test_in_child("CriticalSectionsChild.DISABLED_OverrideGivingMode4", folder);
  ASSERT_TRUE(child.started);
  EXPECT_EQ(child.exit_code, 1u);
  EXPECT_EQ(last_line_of(folder + "\\Vorlane.log"),
            "invalid critical section mode 4 in initialize_critical_section");
}

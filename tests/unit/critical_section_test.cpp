// The critical section replacements called as the game calls them, on real system critical
// sections and real threads: the mode in the spin count, adoption of locks made before the hooks,
// the suppressed mode, the stutter masks, spin counts the system drops or that are too large, and
// the fatal stop for an invalid mode.
#include "locks/critical_sections.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "config/settings.h"
#include "config/text_section.h"
#include "locks/lock_overrides.h"
#include "locks/per_thread.h"
#include "locks/perf_data3.h"
#include "support/child_process.h"

namespace {

// Settings and installed state as install_lock_hooks leaves them, restored after each test.
class CriticalSections : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::critical_sections = settings::CriticalSections{};
    settings::master = settings::Master{};
    cs_default_mode = 2;
    read_lock_overrides_from(nullptr);
  }
  void TearDown() override {
    settings::critical_sections = saved_settings_;
    settings::master = saved_master_;
    cs_default_mode = saved_mode_;
    cs_stutter_mask = saved_mask_;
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

// One case per mode and entry, so the cases run side by side: each is a contended run of its own.
struct CountedMode {
  std::int32_t mode;
  bool profiled;
};
const CountedMode counted_modes[] = {{1, false}, {1, true},  {2, false}, {2, true},  {3, false},
                                     {3, true},  {6, false}, {6, true},  {7, false}, {7, true}};

class CriticalSectionModes : public CriticalSections, public ::testing::WithParamInterface<int> {};

TEST_P(CriticalSectionModes, InEveryModeButSuppressedEveryProtectedCountIsExact) {
  const CountedMode& c = counted_modes[GetParam()];
  cs_default_mode = c.mode;
  cs_stutter_mask = 0;  // stutter at every hand-off
  CRITICAL_SECTION cs;
  cs_initialize_and_spin(&cs, 100);
  struct Shared {
    CRITICAL_SECTION* cs;
    bool profiled;
    std::uint32_t counter = 0;
  } shared{&cs, c.profiled};
  constexpr int count = 6, rounds = 3000;
  HANDLE threads[count];
  for (HANDLE& thread : threads)
    thread = CreateThread(
        nullptr, 0,
        [](void* parameter) WINAPI -> DWORD {
          auto* s = static_cast<Shared*>(parameter);
          for (int i = 0; i < rounds; ++i) {
            s->profiled ? cs_enter_profiled(s->cs) : cs_enter(s->cs);
            const std::uint32_t seen = *static_cast<volatile std::uint32_t*>(&s->counter);
            if (i % 7 == 0) Sleep(0);
            *static_cast<volatile std::uint32_t*>(&s->counter) = seen + 1;
            cs_leave(s->cs);
          }
          return 0;
        },
        &shared, 0, nullptr);
  EXPECT_EQ(WaitForMultipleObjects(count, threads, TRUE, INFINITE), WAIT_OBJECT_0);
  for (HANDLE thread : threads) CloseHandle(thread);
  EXPECT_EQ(shared.counter, static_cast<std::uint32_t>(count * rounds));
  EXPECT_EQ(cs.LockCount, -1);
  cs_delete(&cs);
}

INSTANTIATE_TEST_SUITE_P(Cases, CriticalSectionModes, ::testing::Range(0, int(std::size(counted_modes))),
                         [](const ::testing::TestParamInfo<int>& info) {
                           const CountedMode& c = counted_modes[info.param];
                           return "Mode" + std::to_string(c.mode) + (c.profiled ? "Profiled" : "");
                         });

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

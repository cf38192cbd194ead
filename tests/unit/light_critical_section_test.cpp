// The light critical section hooks reached as the game reaches them: installed over the enter
// entry and the compare-exchange slot at the game's addresses, entered through the entry with the
// this-call convention and released by the game's code through the slot, on real threads.
// windows.h before host.h: it renames InterlockedCompareExchange by a macro, and host.h's slot of
// that name must be declared and read under the same name.
#include <windows.h>

#include "locks/light_critical_section.h"

#include <gtest/gtest.h>

#include <mmsystem.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "config/text_section.h"
#include "locks/lock_overrides.h"
#include "locks/main_thread_first.h"
#include "locks/per_thread.h"
#include "locks/switchable_lcs_stuff.h"
#include "log/messages.h"
#include "platform/host.h"
#include "platform/startup.h"
#include "support/child_process.h"
#include "support/import_cell.h"

namespace {

using EnterFn = void(__attribute__((thiscall)) *)(LightCriticalSection* lcs, std::uint32_t argument);
using CompareExchangeFn = LONG(WINAPI*)(volatile LONG* destination, LONG exchange, LONG comparand);

// The game's enter: this-call through the entry, one stack argument the callee removes.
void enter(LightCriticalSection* lcs) {
  reinterpret_cast<EnterFn>(host::code::light_cs_enter)(lcs, 0x5A5A5A5A);
}

CompareExchangeFn slot_compare_exchange() {
  return *reinterpret_cast<CompareExchangeFn volatile*>(host::slot::InterlockedCompareExchange);
}

// The game's release: count down, at 0 clear the owner through the slot with the owner as it stands.
void release(LightCriticalSection* lcs) {
  if (--lcs->count == 0)
    slot_compare_exchange()(reinterpret_cast<volatile LONG*>(&lcs->owner), 0, static_cast<LONG>(lcs->owner));
}

std::uint32_t address_of(const void* pointer) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

// The unit program's own import cell of VirtualProtect, through which the patch code calls it.
extern "C" void* virtual_protect_import asm("__imp__VirtualProtect@16");
using VirtualProtectFn = BOOL(WINAPI*)(void* address, SIZE_T size, DWORD protection, DWORD* previous);
VirtualProtectFn system_virtual_protect = nullptr;
std::vector<std::uintptr_t> protected_addresses;
BOOL WINAPI recording_virtual_protect(void* address, SIZE_T size, DWORD protection, DWORD* previous) {
  protected_addresses.push_back(reinterpret_cast<std::uintptr_t>(address));
  return system_virtual_protect(address, size, protection, previous);
}

DWORD WINAPI run_function(void* parameter) {
  (*static_cast<std::function<void()>*>(parameter))();
  return 0;
}
// A thread that can be suspended: the function must outlive it.
HANDLE start_thread(std::function<void()>& body) {
  return CreateThread(nullptr, 0, run_function, &body, 0, nullptr);
}

// The game's entry and slot as a loaded game has them, the settings at their defaults with the
// light critical section hooks on; both restored afterwards.
class LightCriticalSections : public ::testing::Test {
 protected:
  void SetUp() override {
    DWORD previous = 0;
    ASSERT_TRUE(VirtualProtect(reinterpret_cast<void*>(host::code::light_cs_enter), 5, PAGE_EXECUTE_READWRITE,
                               &previous));
    ASSERT_NE(restore_compare_exchange_slot(), 0u);
    settings::master = settings::Master{};
    settings::light_critical_sections = settings::LightCriticalSections{};
    read_lock_overrides_from(nullptr);
  }
  void TearDown() override {
    settings::master = saved_master_;
    settings::light_critical_sections = saved_settings_;
    multiple_processors = saved_multiple_processors_;
    read_lock_overrides_from(nullptr);
  }
  // The system's function in the game's slot, as a loaded game has it.
  static std::uintptr_t restore_compare_exchange_slot() {
    const auto system = reinterpret_cast<std::uintptr_t>(
        GetProcAddress(GetModuleHandleA("kernel32.dll"), "InterlockedCompareExchange"));
    *reinterpret_cast<volatile std::uintptr_t*>(host::slot::InterlockedCompareExchange) = system;
    return system;
  }
  // Each installation finds the game's slot as the game has it: one over the slot an earlier one
  // wrote would take its own hook for another module's and call itself through it without end.
  static void install(bool full, std::int32_t mode) {
    restore_compare_exchange_slot();
    settings::light_critical_sections.bFullHooks = full;
    settings::light_critical_sections.iDefaultMode = mode;
    if (full)
      install_full_LCS_hooks();
    else
      install_partial_LCS_hooks();
  }
  static void overrides(const std::vector<std::string>& entries) {
    std::string text = "OverrideList = {\n";
    for (const std::string& entry : entries) text += entry + "\n";
    text += "}\n";
    static std::unique_ptr<TextSection> tree;
    tree = TextSection::parse_text(text);
    read_lock_overrides_from(tree.get());
  }
  static LCSSlot& slot_of(const LightCriticalSection& lcs) {
    return switchable_LCS_stuff::slots[lcs.owner - light_cs_tag_base];
  }
  static std::uint32_t state_of(const LightCriticalSection& lcs) {
    return slot_of(lcs).state.load(std::memory_order_acquire);
  }
  // Until the slot's claim bit is set; true when it was within about ten seconds.
  static bool wait_for_claim(const LightCriticalSection& lcs) {
    for (int i = 0; i < 10000; ++i) {
      if (state_of(lcs) & LCS_CLAIM_BIT) return true;
      Sleep(1);
    }
    return false;
  }

 private:
  settings::Master saved_master_ = settings::master;
  settings::LightCriticalSections saved_settings_ = settings::light_critical_sections;
  bool saved_multiple_processors_ = multiple_processors;
};

struct SuppressedCase {
  const char* name;
  bool full;
  std::int32_t mode;
  std::int32_t count_before, count_after;
};

class LightCriticalSectionsSuppressed : public LightCriticalSections,
                                        public ::testing::WithParamInterface<SuppressedCase> {};

TEST_P(LightCriticalSectionsSuppressed, LargeCountsMakeTheEnterReturnAtOnce) {
  const SuppressedCase& c = GetParam();
  install(c.full, c.mode);
  LightCriticalSection lcs{0, c.count_before};
  enter(&lcs);
  EXPECT_EQ(lcs.count, c.count_after);
  EXPECT_EQ(lcs.owner, 0u) << "a suppressed lock is never taken, nor given a slot";
}

const SuppressedCase suppressed_cases[] = {
    {"partial_count_5000_is_reset_to_0x100000", false, 1, 5000, 0x100000},
    {"partial_count_9000_is_left_alone", false, 1, 9000, 9000},
    {"full_count_5000_is_reset_to_0x100000", true, 2, 5000, 0x100000},
    {"full_count_9000_is_left_alone", true, 2, 9000, 9000},
};
INSTANTIATE_TEST_SUITE_P(Counts, LightCriticalSectionsSuppressed, ::testing::ValuesIn(suppressed_cases),
                         [](const ::testing::TestParamInfo<SuppressedCase>& info) {
                           return info.param.name;
                         });

struct OwnerCase {
  const char* name;
  bool full;
  std::int32_t mode;
};

class LightCriticalSectionsOwner : public LightCriticalSections,
                                   public ::testing::WithParamInterface<OwnerCase> {};

// Recursion only counts; the owner word holds what the hooks write there, and the game's own
// release, unchanged, clears it (partial) or leaves the tag and frees the slot (full).
TEST_P(LightCriticalSectionsOwner, RecursiveEntriesCountAndTheGameReleaseFreesTheLock) {
  const OwnerCase& c = GetParam();
  install(c.full, c.mode);
  LightCriticalSection lcs{0, 0};
  enter(&lcs);
  const std::uint32_t owner = lcs.owner;
  enter(&lcs);
  EXPECT_EQ(lcs.count, 2);
  EXPECT_EQ(lcs.owner, owner);
  const std::uint32_t serial = static_cast<std::uint32_t>(PerThread::get()->serial);
  if (c.full) {
    ASSERT_TRUE(is_light_cs_tag(owner));
    EXPECT_EQ(state_of(lcs), serial);
  } else {
    EXPECT_EQ(owner, c.mode == 1 ? GetCurrentThreadId() : 0x80000000u | serial);
  }
  release(&lcs);
  release(&lcs);
  EXPECT_EQ(lcs.count, 0);
  if (c.full) {
    EXPECT_EQ(lcs.owner, owner);
    EXPECT_EQ(state_of(lcs), 0u);
  } else {
    EXPECT_EQ(lcs.owner, 0u);
  }
}

const OwnerCase owner_cases[] = {
    {"partial_mode_1_owner_is_the_thread_id", false, 1},
    {"partial_mode_2_owner_is_the_marked_serial", false, 2},
    {"partial_mode_3_owner_is_the_marked_serial", false, 3},
    {"partial_mode_6_owner_is_the_marked_serial", false, 6},
    {"partial_mode_7_owner_is_the_marked_serial", false, 7},
    {"full_mode_2_owner_is_a_tag", true, 2},
    {"partial_mode_10_owner_is_the_marked_serial", false, 10},
    {"full_mode_10_owner_is_a_tag", true, 10},
};
INSTANTIATE_TEST_SUITE_P(Owners, LightCriticalSectionsOwner, ::testing::ValuesIn(owner_cases),
                         [](const ::testing::TestParamInfo<OwnerCase>& info) { return info.param.name; });

TEST_F(LightCriticalSections, PartialModesFiveAndInvalidLeaveTheGameFunctionAlone) {
  for (const std::int32_t mode : {5, 4, 0, 9}) {
    std::uint8_t* entry = reinterpret_cast<std::uint8_t*>(host::code::light_cs_enter);
    entry[0] = 0xC3;
    install(false, mode);
    EXPECT_EQ(entry[0], 0xC3) << "mode " << mode;
  }
}

TEST_F(LightCriticalSections, FirstLocksAreTaggedInOrderFromTheTagBase) {
  install(true, 2);
  LightCriticalSection first{0, 0}, second{0, 0};
  enter(&first);
  enter(&second);
  EXPECT_EQ(first.owner, light_cs_tag_base);
  EXPECT_EQ(second.owner, light_cs_tag_base + 1);
  EXPECT_EQ(slot_of(first).object.load(), &first);
  EXPECT_EQ(slot_of(first).mode, 2);
  EXPECT_EQ(slot_of(first).spin, 500);
  release(&first);
  release(&second);
}

TEST_F(LightCriticalSections, ANegativeSpinFromTheSettingsBecomesNoSpin) {
  settings::light_critical_sections.iDefaultSpin = -40;
  install(true, 2);
  LightCriticalSection lcs{0, 0};
  enter(&lcs);
  EXPECT_EQ(slot_of(lcs).spin, 0);
  release(&lcs);
}

// An override by object gives mode 5: the first entry sets the suppressed count, later entries
// return at once, and a release through the slot restores the count and answers 1.
TEST_F(LightCriticalSections, AnOverrideToMode5SuppressesTheLockAndItsRelease) {
  LightCriticalSection lcs{0, 0};
  settings::light_critical_sections.bFullHooks = true;
  char address[16];
  std::snprintf(address, sizeof address, "0x%X", address_of(&lcs));
  overrides({"LightCriticalSection = {", std::string("ObjectAddress = ") + address, "Mode = 5", "}"});
  install(true, 2);
  enter(&lcs);
  EXPECT_EQ(lcs.count, lcs_suppressed_count);
  ASSERT_TRUE(is_light_cs_tag(lcs.owner));
  EXPECT_EQ(slot_of(lcs).mode, 5);
  enter(&lcs);
  EXPECT_EQ(lcs.count, lcs_suppressed_count);
  lcs.count = 0;  // as if the game's releases had counted all the way down
  EXPECT_EQ(
      slot_compare_exchange()(reinterpret_cast<volatile LONG*>(&lcs.owner), 0, static_cast<LONG>(lcs.owner)),
      1);
  EXPECT_EQ(lcs.count, lcs_suppressed_count);
  EXPECT_TRUE(is_light_cs_tag(lcs.owner));
}

// Mode 1 waiters are polite for their first 20 ms: they poll, and claim only afterwards.
TEST_F(LightCriticalSections, AMode1WaiterClaimsOnlyAfterTwentyMilliseconds) {
  install(true, 1);
  LightCriticalSection lcs{0, 0};
  enter(&lcs);
  const DWORD waiting_from = timeGetTime();
  std::thread waiter([&] {
    enter(&lcs);
    release(&lcs);
  });
  ASSERT_TRUE(wait_for_claim(lcs));
  EXPECT_GE(timeGetTime() - waiting_from, 20u);
  release(&lcs);
  waiter.join();
  EXPECT_EQ(state_of(lcs), 0u);
}

// With mode 2, a waiter on an owned lock claims it, and the lock passes to it on release ahead
// of a thread that arrived later.
TEST_F(LightCriticalSections, TheClaimerGetsTheLockAheadOfALaterArrival) {
  install(true, 2);
  LightCriticalSection lcs{0, 0};
  enter(&lcs);
  std::atomic<int> order[2] = {{0}, {0}};
  std::atomic<int> taken{0};
  auto contender = [&](int id) {
    enter(&lcs);
    order[taken.fetch_add(1, std::memory_order_acq_rel)].store(id, std::memory_order_release);
    release(&lcs);
  };
  std::thread claimer(contender, 1);
  ASSERT_TRUE(wait_for_claim(lcs));
  std::thread latecomer(contender, 2);
  Sleep(20);  // gives the latecomer every chance to reach the lock; the claim must stop it anyway
  release(&lcs);
  claimer.join();
  latecomer.join();
  EXPECT_EQ(order[0].load(), 1);
  EXPECT_EQ(order[1].load(), 2);
}

// Mode 10: the main thread (this one) waits while a game thread holds the lock; a second game
// thread that comes while the main thread is waiting has the lock after it, unless it kept off for
// its whole allowance.
TEST_F(LightCriticalSections, InMode10ThreadsComingWhileTheMainThreadWaitsGetTheLockAfterIt) {
  for (const bool full : {true, false}) {
    install(full, 10);
    LightCriticalSection lcs{0, 0};
    enter(&lcs);  // the first entry gives the lock its slot under full hooks
    release(&lcs);
    std::atomic<bool> held{false}, let_go{false}, latecomer_started{false};
    std::atomic<int> taken{0};
    DWORD latecomer_waited = 0;
    std::thread holder([&] {
      enter(&lcs);
      held.store(true, std::memory_order_release);
      while (!let_go.load(std::memory_order_acquire)) Sleep(0);
      release(&lcs);
    });
    while (!held.load(std::memory_order_acquire)) Sleep(0);
    std::thread latecomer;
    std::thread releaser([&] {
      while (!main_thread_first::main_waits_for(&lcs)) Sleep(0);
      latecomer = std::thread([&] {
        const DWORD from = timeGetTime();
        latecomer_started.store(true, std::memory_order_release);
        enter(&lcs);
        latecomer_waited = timeGetTime() - from;
        taken.fetch_add(1, std::memory_order_acq_rel);
        release(&lcs);
      });
      while (!latecomer_started.load(std::memory_order_acquire)) Sleep(0);
      Sleep(10);  // time for the latecomer to reach the lock
      let_go.store(true, std::memory_order_release);
    });
    enter(&lcs);
    const int main_place = taken.fetch_add(1, std::memory_order_acq_rel);
    release(&lcs);
    releaser.join();
    holder.join();
    latecomer.join();
    EXPECT_TRUE(main_place == 0 || latecomer_waited >= main_thread_first::keep_off_limit_ms)
        << (full ? "full" : "partial") << ": the latecomer had the lock first after " << latecomer_waited
        << " ms";
    EXPECT_EQ(taken.load(), 2);
    EXPECT_EQ(main_thread_first::waited_for.load(), nullptr);
  }
}

// On a one-processor machine the waiters yield instead of spinning; the lock works the same.
TEST_F(LightCriticalSections, OnOneProcessorEveryCountStaysExact) {
  multiple_processors = false;
  install(true, 2);
  LightCriticalSection lcs{0, 0};
  volatile std::uint32_t counter = 0;
  constexpr int threads = 4, iterations = 2000;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      for (int i = 0; i < iterations; ++i) {
        enter(&lcs);
        counter = counter + 1;
        release(&lcs);
      }
    });
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(counter, unsigned(threads * iterations));
  EXPECT_EQ(state_of(lcs), 0u);
}

// The slot's state word under contention: inside the section its owner bits are the holder's
// serial and bit 31 is clear, the owner word keeps its tag and the count is 1; free afterwards.
TEST_F(LightCriticalSections, TheStateWordNamesTheHolderWhileThreadsContend) {
  install(true, 2);
  LightCriticalSection lcs{0, 0};
  enter(&lcs);
  const std::uint32_t tag = lcs.owner;
  release(&lcs);
  volatile std::uint32_t counter = 0;
  std::atomic<std::uint32_t> broken{0};
  constexpr int threads = 8, iterations = 3000;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      const std::uint32_t serial = static_cast<std::uint32_t>(PerThread::get()->serial);
      for (int i = 0; i < iterations; ++i) {
        enter(&lcs);
        const std::uint32_t state = state_of(lcs);
        if ((state & lcs_owner_bits) != serial || (state & 0x80000000u) || lcs.owner != tag || lcs.count != 1)
          broken.fetch_add(1, std::memory_order_relaxed);
        counter = counter + 1;
        release(&lcs);
      }
    });
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(broken.load(), 0u);
  EXPECT_EQ(counter, unsigned(threads * iterations));
  EXPECT_EQ(state_of(lcs), 0u);
  EXPECT_EQ(lcs.owner, tag);
}

// A lock the game's own enter holds (its owner a thread id) when the full hooks arrive: entrants
// wait for the game's release, then tag the lock and take it.
TEST_F(LightCriticalSections, ALockHeldUnderAThreadIdMakesEntrantsWaitForItsRelease) {
  LightCriticalSection lcs{GetCurrentThreadId(), 1};
  install(true, 2);
  std::atomic<bool> entered{false};
  std::thread entrant([&] {
    enter(&lcs);
    entered.store(true, std::memory_order_release);
    release(&lcs);
  });
  Sleep(30);
  EXPECT_FALSE(entered.load(std::memory_order_acquire));
  release(&lcs);  // the game's release of its own enter: comparand is the thread id, no tag
  entrant.join();
  EXPECT_TRUE(entered.load());
  EXPECT_TRUE(is_light_cs_tag(lcs.owner));
  EXPECT_EQ(state_of(lcs), 0u);
}

// The holder's own entries of a lock it took with the game's enter before the hooks arrived are
// recursion; its releases clear the id, and the next entry tags the lock.
TEST_F(LightCriticalSections, ALockHeldUnderTheCallersOwnIdIsReenteredAsRecursion) {
  for (const bool full : {true, false}) {
    for (const std::int32_t mode : {1, 2, 3, 6, 7}) {
      LightCriticalSection lcs{GetCurrentThreadId(), 1};
      install(full, mode);
      enter(&lcs);
      EXPECT_EQ(lcs.count, 2) << "full " << full << " mode " << mode;
      EXPECT_EQ(lcs.owner, GetCurrentThreadId());
      release(&lcs);
      release(&lcs);
      EXPECT_EQ(lcs.owner, 0u);
      enter(&lcs);
      EXPECT_EQ(lcs.count, 1);
      if (full) EXPECT_TRUE(is_light_cs_tag(lcs.owner)) << mode;
      release(&lcs);
    }
  }
}

// A record copied while held and released at the copy by its holder frees the slot; the same tag
// in a cell of another thread, which does not hold the slot, is a plain compare-exchange.
TEST_F(LightCriticalSections, AReleaseOfACopyByTheHolderFreesTheSlot) {
  install(true, 2);
  LightCriticalSection original{0, 0};
  enter(&original);
  const std::uint32_t tag = original.owner;
  const std::uint32_t serial = static_cast<std::uint32_t>(PerThread::get()->serial);
  std::thread([tag] {
    volatile LONG cell = static_cast<LONG>(tag);
    EXPECT_EQ(static_cast<std::uint32_t>(slot_compare_exchange()(&cell, 0, static_cast<LONG>(tag))), tag);
    EXPECT_EQ(cell, 0);
  }).join();
  EXPECT_EQ(state_of(original), serial) << "another thread's cell released nothing";
  LightCriticalSection copy = original;
  release(&copy);
  EXPECT_EQ(copy.owner, 0u);
  EXPECT_EQ(copy.count, 0);
  EXPECT_EQ(state_of(original), 0u);
  EXPECT_EQ(original.owner, tag);
}

// The holder's release at a copy while a waiter at the original has claimed the slot: the slot is
// freed (the claim kept), and the claimer gets the lock.
TEST_F(LightCriticalSections, AReleaseOfACopyWhileAWaiterHasClaimedTheSlotFreesItForTheClaimer) {
  install(true, 2);
  LightCriticalSection original{0, 0};
  enter(&original);
  const std::uint32_t serial = static_cast<std::uint32_t>(PerThread::get()->serial);
  std::atomic<bool> entered{false};
  std::thread claimer([&] {
    enter(&original);
    entered.store(true, std::memory_order_release);
  });
  ASSERT_TRUE(wait_for_claim(original));
  LightCriticalSection copy = original;
  release(&copy);
  EXPECT_EQ(copy.owner, 0u);
  EXPECT_EQ(copy.count, 0);
  const std::uint32_t after = state_of(original);
  EXPECT_NE(after & lcs_owner_bits, serial) << "the slot is still the holder's: " << std::hex << after;
  if ((after & lcs_owner_bits) == serial) release(&original);  // lets the claimer go all the same
  claimer.join();
  EXPECT_TRUE(entered.load());
}

// An enter of the game's that does not go through the entry (its own loop, left running when the
// hooks arrived, or a try) tries a tagged lock with the compare-exchange from 0 to its thread id:
// the answer 0, which makes the game count the entry, comes for a recursive entry and for the free
// lock, which it takes as the entry does. While another thread holds the lock the try fails at once
// with the tag, taking nothing and claiming nothing, and the game's loop gets the lock by trying
// again once it is free.
TEST_F(LightCriticalSections, AGameEnterThroughTheSlotTakesATaggedLockOnlyWithoutWaiting) {
  install(true, 2);
  LightCriticalSection lcs{0, 0};
  enter(&lcs);
  const std::uint32_t tag = lcs.owner;
  const std::uint32_t serial = static_cast<std::uint32_t>(PerThread::get()->serial);
  auto game_try = [&lcs] {
    return slot_compare_exchange()(reinterpret_cast<volatile LONG*>(&lcs.owner),
                                   static_cast<LONG>(GetCurrentThreadId()), 0);
  };
  EXPECT_EQ(game_try(), 0) << "recursion";
  ++lcs.count;  // the game counts the entry
  constexpr LONG not_yet = -1;
  std::atomic<LONG> first_answer{not_yet};
  std::atomic<int> count_inside{0};
  std::thread other([&] {
    LONG answer = game_try();
    first_answer.store(answer, std::memory_order_release);
    while (answer != 0) {  // the game's loop
      Sleep(0);
      answer = game_try();
    }
    ++lcs.count;
    count_inside.store(lcs.count, std::memory_order_relaxed);
    release(&lcs);
  });
  // A try that waited would claim the lock while it waits.
  while (!(state_of(lcs) & LCS_CLAIM_BIT) && first_answer.load(std::memory_order_acquire) == not_yet)
    Sleep(1);
  EXPECT_EQ(static_cast<std::uint32_t>(first_answer.load()), tag) << "the try of the held lock waited";
  EXPECT_EQ(state_of(lcs), serial) << "the failed try changed the state word";
  release(&lcs);
  release(&lcs);
  other.join();
  EXPECT_EQ(count_inside.load(), 1);
  EXPECT_EQ(lcs.owner, tag);
  EXPECT_EQ(lcs.count, 0);
  EXPECT_EQ(state_of(lcs), 0u);
}

// The clock the plug-in's waits read, moved on by the test.
extern "C" void* import_timeGetTime __asm__("__imp__timeGetTime@0");
using TimeGetTimeFn = DWORD(WINAPI*)();
TimeGetTimeFn system_time = nullptr;
std::atomic<DWORD> clock_moved_on{0};
DWORD WINAPI moved_on_time() {
  return system_time() + clock_moved_on.load(std::memory_order_relaxed);
}

// A wait of three seconds behind a claim of the waiter's own is reported with the holder's serial
// and the claim apart, and the state word as it stands: the waiter's clock is moved on three
// seconds once it has claimed (the clock is in place before it waits, as a wait may keep the
// function it reads).
TEST_F(LightCriticalSections, ALongWaitIsReportedWithTheHoldersSerialAndTheClaimApart) {
  install(true, 2);
  settings::master.bLogToConsole = true;  // the log's lines reach the console queue too
  take_console_queue();
  LightCriticalSection lcs{0, 0};
  enter(&lcs);
  const std::uint32_t serial = static_cast<std::uint32_t>(PerThread::get()->serial);
  system_time = reinterpret_cast<TimeGetTimeFn>(import_timeGetTime);
  clock_moved_on.store(0, std::memory_order_relaxed);
  std::string report;
  {
    ImportCell clock(import_timeGetTime, reinterpret_cast<void*>(&moved_on_time));
    std::thread waiter([&] {
      enter(&lcs);
      release(&lcs);
    });
    ASSERT_TRUE(wait_for_claim(lcs));
    clock_moved_on.store(3000, std::memory_order_relaxed);
    while (report.empty()) {
      for (const std::string& line : take_console_queue())
        if (line.find(" taking too long (") != std::string::npos) report = line;
      Sleep(1);
    }
    release(&lcs);
    waiter.join();
  }
  char expected[64];
  std::snprintf(expected, sizeof expected, " (state:%u:1, raw:%x)", serial, serial | LCS_CLAIM_BIT);
  EXPECT_NE(report.find(expected), std::string::npos) << report << " does not end in" << expected;
}

// A release keeps a waiter's claim: with the claimer stopped right after its claim, the state is
// the claim bit alone, a newcomer cannot take the free lock, and the claimer gets it when it runs.
TEST_F(LightCriticalSections, AReleaseKeepsTheClaimAndOnlyTheClaimerTakesTheLock) {
  install(true, 2);
  LightCriticalSection lcs{0, 0};
  enter(&lcs);
  std::atomic<int> order[2] = {{0}, {0}};
  std::atomic<int> taken{0};
  HANDLE arriving = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  auto contender = [&](int id) {
    if (id == 2) SetEvent(arriving);
    enter(&lcs);
    order[taken.fetch_add(1, std::memory_order_acq_rel)].store(id, std::memory_order_release);
    release(&lcs);
  };
  std::function<void()> first = [&] { contender(1); }, second = [&] { contender(2); };
  HANDLE claimer = start_thread(first);
  ASSERT_NE(claimer, nullptr);
  ASSERT_TRUE(wait_for_claim(lcs));
  ASSERT_NE(SuspendThread(claimer), static_cast<DWORD>(-1));
  release(&lcs);
  EXPECT_EQ(state_of(lcs), LCS_CLAIM_BIT);
  HANDLE newcomer = start_thread(second);
  ASSERT_NE(newcomer, nullptr);
  WaitForSingleObject(arriving, INFINITE);
  // However long the newcomer runs, it cannot get in while the claimer is stopped.
  EXPECT_EQ(WaitForSingleObject(newcomer, 50), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(state_of(lcs), LCS_CLAIM_BIT);
  EXPECT_EQ(taken.load(), 0);
  ResumeThread(claimer);
  WaitForSingleObject(claimer, INFINITE);
  WaitForSingleObject(newcomer, INFINITE);
  CloseHandle(claimer);
  CloseHandle(newcomer);
  CloseHandle(arriving);
  EXPECT_EQ(order[0].load(), 1);
  EXPECT_EQ(order[1].load(), 2);
  EXPECT_EQ(state_of(lcs), 0u);
}

// What one waiting thread does through the import cells: its clock readings until its first
// Sleep(0), which marks the end of its spinning.
extern "C" void* lcs_import_Sleep asm("__imp__Sleep@4");
using SleepFn = void(WINAPI*)(DWORD);
SleepFn system_sleep = nullptr;
std::atomic<DWORD> watched_thread{0};
std::atomic<int> watched_clock_reads{0};
std::atomic<bool> watched_yielded{false};
DWORD WINAPI watched_time() {
  if (GetCurrentThreadId() == watched_thread.load(std::memory_order_acquire) &&
      !watched_yielded.load(std::memory_order_acquire))
    watched_clock_reads.fetch_add(1, std::memory_order_relaxed);
  return system_time();
}
void WINAPI watched_sleep(DWORD milliseconds) {
  if (milliseconds == 0 && GetCurrentThreadId() == watched_thread.load(std::memory_order_acquire))
    watched_yielded.store(true, std::memory_order_release);
  system_sleep(milliseconds);
}

// A waiter behind another thread's claim spins its allowance in pauses, then yields: its rounds
// of 32 pauses use 32 of the allowance each. Counted by its clock readings until its first
// Sleep(0): one when it starts waiting, then one every 8 rounds.
TEST_F(LightCriticalSections, AWaiterBehindAnotherThreadsClaimYieldsOnceItHasSpunItsAllowanceInPauses) {
  constexpr int pauses_a_round = 32, rounds_a_reading = 8;
  multiple_processors = true;
  system_time = reinterpret_cast<TimeGetTimeFn>(import_timeGetTime);
  system_sleep = reinterpret_cast<SleepFn>(lcs_import_Sleep);
  for (const std::int32_t spin : {0, 500, 32768}) {
    SCOPED_TRACE(spin);
    settings::light_critical_sections.iDefaultSpin = spin;
    install(true, 2);
    LightCriticalSection lcs{0, 0};
    enter(&lcs);
    std::thread claimer([&] {
      enter(&lcs);
      release(&lcs);
    });
    ASSERT_TRUE(wait_for_claim(lcs));
    watched_clock_reads.store(0, std::memory_order_relaxed);
    watched_yielded.store(false, std::memory_order_relaxed);
    int readings = 0;
    {
      ImportCell clock(import_timeGetTime, reinterpret_cast<void*>(&watched_time));
      ImportCell sleep(lcs_import_Sleep, reinterpret_cast<void*>(&watched_sleep));
      std::thread waiter([&] {
        PerThread::get();
        watched_thread.store(GetCurrentThreadId(), std::memory_order_release);
        enter(&lcs);
        release(&lcs);
      });
      // A failure bound, not a timing: the waiter yields after a few milliseconds at most.
      for (int i = 0; i < 10000 && !watched_yielded.load(std::memory_order_acquire); ++i) Sleep(1);
      readings = watched_clock_reads.load(std::memory_order_relaxed);
      const bool yielded = watched_yielded.load(std::memory_order_acquire);
      release(&lcs);
      claimer.join();
      waiter.join();
      watched_thread.store(0, std::memory_order_release);
      ASSERT_TRUE(yielded);
    }
    // The pauses spun before the first yield, to within one reading's worth.
    const int pauses_spun = (readings - 1) * rounds_a_reading * pauses_a_round;
    EXPECT_NEAR(pauses_spun, spin, rounds_a_reading * pauses_a_round);
    EXPECT_EQ(state_of(lcs), 0u);
  }
}

// The compare-exchange slot is in place before the enter jump: no lock can be tagged by the new
// enter and released through the system's function.
TEST_F(LightCriticalSections, FullHooksWriteTheCompareExchangeSlotBeforeTheEnterJump) {
  void* volatile* cell = reinterpret_cast<void* volatile*>(&virtual_protect_import);
  DWORD previous = 0;
  ASSERT_TRUE(VirtualProtect(const_cast<void**>(cell), sizeof(void*), PAGE_READWRITE, &previous));
  system_virtual_protect = reinterpret_cast<VirtualProtectFn>(*cell);
  protected_addresses.clear();
  *cell = reinterpret_cast<void*>(&recording_virtual_protect);
  install(true, 2);
  *cell = reinterpret_cast<void*>(system_virtual_protect);
  DWORD ignored = 0;
  VirtualProtect(const_cast<void**>(cell), sizeof(void*), previous, &ignored);
  auto first_at = [](std::uintptr_t start, std::uintptr_t end) {
    for (std::size_t i = 0; i < protected_addresses.size(); ++i)
      if (protected_addresses[i] >= start && protected_addresses[i] < end) return static_cast<int>(i);
    return -1;
  };
  const int slot =
      first_at(host::slot::InterlockedCompareExchange, host::slot::InterlockedCompareExchange + 4);
  const int jump = first_at(host::code::light_cs_enter, host::code::light_cs_enter + 5);
  ASSERT_GE(slot, 0);
  ASSERT_GE(jump, 0);
  EXPECT_LT(slot, jump);
}

// Child bodies: run only by the tests below, in a folder of their own.
class LightCriticalSectionsChild : public LightCriticalSections {};

TEST_F(LightCriticalSectionsChild, DISABLED_OneLockMoreThanTheTableHolds) {
  install(true, 2);
  std::vector<LightCriticalSection> locks(light_cs_slot_count + 1, LightCriticalSection{0, 0});
  for (LightCriticalSection& lcs : locks) enter(&lcs);
}

TEST_F(LightCriticalSectionsChild, DISABLED_OwnerWordWithATagNeverHandedOut) {
  install(true, 2);
  LightCriticalSection lcs{light_cs_tag_base + 100, 0};
  enter(&lcs);
}

TEST_F(LightCriticalSectionsChild, DISABLED_OverrideGivingMode4) {
  static LightCriticalSection lcs{0, 0};
  settings::light_critical_sections.bFullHooks = true;
  char address[16];
  std::snprintf(address, sizeof address, "0x%X", address_of(&lcs));
  overrides({"LightCriticalSection = {", std::string("ObjectAddress = ") + address, "Mode = 4", "}"});
  install(true, 2);
  enter(&lcs);
}

TEST_F(LightCriticalSectionsChild, DISABLED_ContendedEntryOfASlotWithMode4) {
  install(true, 2);
  static LightCriticalSection lcs{0, 0};
  enter(&lcs);
  slot_of(lcs).mode = 4;
  std::thread other([] { enter(&lcs); });
  other.join();
}

TEST_F(LightCriticalSectionsChild, DISABLED_ReleaseByAnotherThread) {
  install(true, 2);
  static LightCriticalSection lcs{0, 0};
  enter(&lcs);
  std::thread other([] { release(&lcs); });
  other.join();
}

// Held under an id no hook wrote (a thread of the game's, before the hooks): its value names it.
constexpr std::uint32_t foreign_owner = 0x4444;
LightCriticalSection lock_held_under_another_id{foreign_owner, 1};

// Returns once the waiter (serial 2) has said twice that it takes too long: however late a busy
// machine lets it begin, it has waited its three seconds and a sleep more by then.
void wait_until_the_waiter_has_said_twice_that_it_takes_too_long() {
  for (int said = 0; said < 2; Sleep(10))
    for (const std::string& line : take_console_queue())
      if (line.rfind("LCS_standard_enter - thread 2 taking too long (", 0) == 0) ++said;
}

TEST_F(LightCriticalSectionsChild, DISABLED_HoldUnderAnotherIdUntilTheWaiterHasSaidTwiceThatItTakesTooLong) {
  PerThread::get();  // serial 1, so that the waiter is 2
  install(true, 2);
  settings::master.bLogToConsole = true;  // the log's lines reach the console queue too
  std::thread waiter([] {
    enter(&lock_held_under_another_id);
    release(&lock_held_under_another_id);
  });
  wait_until_the_waiter_has_said_twice_that_it_takes_too_long();
  release(&lock_held_under_another_id);  // the game's release: the comparand is that id
  waiter.join();
}

TEST_F(LightCriticalSectionsChild, DISABLED_HoldUntilTheWaiterHasSaidTwiceThatItTakesTooLong) {
  install(true, 2);
  settings::master.bLogToConsole = true;  // the log's lines reach the console queue too
  LightCriticalSection lcs{0, 0};
  enter(&lcs);
  std::thread waiter([&] {
    enter(&lcs);
    release(&lcs);
  });
  wait_until_the_waiter_has_said_twice_that_it_takes_too_long();
  release(&lcs);
  waiter.join();
}

struct FatalCase {
  const char* child;
  const char* last_line_start;
};

TEST(LightCriticalSectionsFatal, InconsistenciesEndTheProcessWithTheirMessage) {
  const FatalCase cases[] = {
      {"LightCriticalSectionsChild.DISABLED_OneLockMoreThanTheTableHolds",
       "switchable_LCS_stuff::new_LCS_detected - out of LCS slots"},
      {"LightCriticalSectionsChild.DISABLED_OwnerWordWithATagNeverHandedOut",
       "LCS_standard_enter - index out of range"},
      {"LightCriticalSectionsChild.DISABLED_OverrideGivingMode4",
       "invalid light critical section mode 4 in initialize_LCS"},
      {"LightCriticalSectionsChild.DISABLED_ContendedEntryOfASlotWithMode4",
       "LCS_standard_enter - no such spin mode"},
      {"LightCriticalSectionsChild.DISABLED_ReleaseByAnotherThread",
       "LCS_standard_interlocked_compare_exchange - wrong thread for LCS?  (LCS:"},
  };
  int index = 0;
  for (const FatalCase& c : cases) {
    const std::string folder = scratch_folder(std::to_string(++index));
    const ChildResult child = run_test_in_child(c.child, folder);
    ASSERT_TRUE(child.started);
    EXPECT_EQ(child.exit_code, static_cast<unsigned>(fatal_exit_code)) << c.child;
    EXPECT_EQ(last_line_of(folder + "\\Vorlane.log").rfind(c.last_line_start, 0), 0u)
        << last_line_of(folder + "\\Vorlane.log");
  }
}

// A wait of three seconds is reported, and again after each sleep, which grows with the wait:
// behind a slot's holder and claim, and behind an owner word that holds another thread's id.
TEST(LightCriticalSectionsSlow, AWaitOfThreeSecondsIsReportedWithGrowingSleeps) {
  char behind_id[64];
  std::snprintf(behind_id, sizeof behind_id, ") to enter LCS %X (state:%u:0, raw:%x)",
                address_of(&lock_held_under_another_id), foreign_owner, foreign_owner);
  const struct {
    const char* child;
    std::string state;  // the end of each line
  } cases[] = {
      // The waiter has claimed the lock (mode 2); the holder may have released it by the last line.
      {"LightCriticalSectionsChild.DISABLED_HoldUntilTheWaiterHasSaidTwiceThatItTakesTooLong",
       ":1, raw:4000000"},
      {"LightCriticalSectionsChild.DISABLED_HoldUnderAnotherIdUntilTheWaiterHasSaidTwiceThatItTakesTooLong",
       behind_id},
  };
  int index = 0;
  for (const auto& c : cases) {
    const std::string folder = scratch_folder(std::to_string(++index));
    const ChildResult child = run_test_in_child(c.child, folder);
    ASSERT_TRUE(child.started);
    EXPECT_EQ(child.exit_code, 0u) << c.child;
    const std::string start = "LCS_standard_enter - thread 2 taking too long (";
    std::vector<int> elapsed;
    for (const std::string& line : split_lines(read_file(folder + "\\Vorlane.log")))
      if (line.rfind(start, 0) == 0) {
        elapsed.push_back(std::stoi(line.substr(start.size())));
        EXPECT_NE(line.find(") to enter LCS "), std::string::npos) << line;
        EXPECT_NE(line.find(c.state), std::string::npos) << line;
      }
    ASSERT_GE(elapsed.size(), 2u) << c.child;
    EXPECT_GE(elapsed[0], 3000);
    for (std::size_t i = 1; i < elapsed.size(); ++i)
      EXPECT_GE(elapsed[i] - elapsed[i - 1], (elapsed[i - 1] - 1000) / 20);
  }
}

}  // namespace

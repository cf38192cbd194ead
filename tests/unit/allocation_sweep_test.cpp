// Allocation failure at every allocation a feature makes: a short scenario of the feature runs in a
// child process once to number its allocations, then once more for each number N with the Nth one
// failing. Each run must either go on, with exactly one line saying what found no memory and every
// count exact, or end with the fatal message of that allocation; never crash or hang. Then runs that
// fail two allocations the sweep found: of two kinds, each kind must be logged once; of one kind,
// that kind once.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "failing_allocation.h"
#include "game_code_layout.h"
#include "hashtable_test_tables.h"
#include "hashtables/bucket_index.h"
#include "hashtables/resize.h"
#include "hashtables/table_registry.h"
#include "heap/heap_profile.h"
#include "heap/simple_heap1.h"
#include "heap/thread_heap2.h"
#include "locks/critical_sections.h"
#include "locks/light_critical_section.h"
#include "locks/per_thread.h"
#include "locks/perf_data3.h"
#include "locks/switchable_lcs_stuff.h"
#include "log/messages.h"
#include "patch/direct_input_wrappers.h"
#include "profiler/call_perf.h"
#include "profiler/hook_call.h"
#include "support/child_process.h"

namespace {

// Every line that says something found no memory holds this; a run that goes on has one.
constexpr const char* note_mark = "out of memory";
constexpr const char* done_line = "allocation sweep: done after ";

HANDLE start_thread(void (*function)()) {
  return CreateThread(
      nullptr, 0,
      [](void* parameter) WINAPI -> DWORD {
        reinterpret_cast<void (*)()>(parameter)();
        return 0;
      },
      reinterpret_cast<void*>(function), 0, nullptr);
}
void finish_thread(HANDLE thread) {
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}
void run_on_thread(void (*function)()) {
  finish_thread(start_thread(function));
}

// Requests of the game refused for want of memory (null, E_OUTOFMEMORY): the game sees them, and
// nothing of the plug-in's is lost.
long refused_requests = 0;

// --- Locks with profiling: a lock registered at creation, contended entries of three threads,
// buffer moves, and the first fold with its summary, started by a long wait.
CRITICAL_SECTION profiled_lock;
std::uint32_t protected_count = 0;
int lock_round = 0;

void lock_worker() {
  cs_enter_profiled(&profiled_lock);  // the main thread holds it: a contended entry, recorded
  ++protected_count;
  cs_leave(&profiled_lock);
  for (std::uint32_t i = 0; i < 100; ++i)
    PerfData3::record_wait(0x1000 + 0x20 * (i % 2), 0x40b00a + 0x20 * (i % 3), 100 + i, 1);
  if (lock_round == 2) PerfData3::record_wait(0x1000, 0x40b00a, long_wait_cycles, 1);
}

void locks_scenario() {
  const auto initialize = reinterpret_cast<void(WINAPI*)(CRITICAL_SECTION*)>(
      profiling_critical_section_hooks[3].replacement);  // the profiling InitializeCriticalSection
  initialize(&profiled_lock);
  for (lock_round = 0; lock_round < 3; ++lock_round) {
    cs_enter_profiled(&profiled_lock);
    HANDLE thread = start_thread(lock_worker);
    while (*static_cast<volatile LONG*>(&profiled_lock.LockCount) < 1) Sleep(0);  // the worker waits
    ++protected_count;
    cs_leave(&profiled_lock);
    finish_thread(thread);
  }
}

// --- Light critical sections under full hooks with profiling: a lock held by the main thread and
// entered by three threads in turn, through the game's entry, released through the game's slot.
LightCriticalSection light_lock{0, 0};

void enter_light_lock() {
  using EnterFn = void(__attribute__((thiscall))*)(LightCriticalSection*, std::uint32_t);
  reinterpret_cast<EnterFn>(host::code::light_cs_enter)(&light_lock, 0);
}
void release_light_lock() {
  using CompareExchangeFn = LONG(WINAPI*)(volatile LONG*, LONG, LONG);
  if (--light_lock.count == 0)
    (*reinterpret_cast<CompareExchangeFn volatile*>(host::slot::InterlockedCompareExchange))(
        reinterpret_cast<volatile LONG*>(&light_lock.owner), 0, static_cast<LONG>(light_lock.owner));
}

void light_worker() {
  enter_light_lock();  // held by the main thread: a contended entry, recorded
  ++protected_count;
  release_light_lock();
  // More waits of the same lock fill the thread's buffer, which moves it to the shared one.
  for (int i = 0; i < wait_buffer_records - 1; ++i)
    PerfData3::record_wait(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&light_lock)),
                           0x40b02a, 50, -99);
}

void light_locks_scenario() {
  for (int round = 0; round < 3; ++round) {
    enter_light_lock();
    HANDLE thread = start_thread(light_worker);
    const LCSSlot& slot = switchable_LCS_stuff::slots[light_lock.owner - light_cs_tag_base];
    while (!(slot.state.load(std::memory_order_acquire) & LCS_CLAIM_BIT)) Sleep(0);  // the worker waits
    ++protected_count;
    release_light_lock();
    finish_thread(thread);
  }
  // The records of the three threads are folded after a long wait.
  PerfData3::record_wait(0x1000, 0x40b00a, long_wait_cycles, -99);
}

// --- Heap: both allocators' start-up, a thread cache per thread, requests of every kind (units,
// the C runtime's large blocks, reallocations across classes and out of the heap), payloads
// checked; then a line of the heap profiler.
struct HeapFunctions {
  void*(__cdecl* allocate)(std::uint32_t);
  void(__cdecl* deallocate)(void*);
  void*(__cdecl* reallocate)(void*, std::uint32_t);
};
const HeapFunctions heaps[] = {{SimpleHeap1::allocate, SimpleHeap1::deallocate, SimpleHeap1::reallocate},
                               {ThreadHeap2::allocate, ThreadHeap2::deallocate, ThreadHeap2::reallocate}};
bool payloads_intact = true;

void fill(void* block, std::uint32_t size, std::uint8_t seed) {
  for (std::uint32_t i = 0; i < size; ++i)
    static_cast<std::uint8_t*>(block)[i] = static_cast<std::uint8_t>(seed + i);
}
void check(const void* block, std::uint32_t size, std::uint8_t seed) {
  for (std::uint32_t i = 0; i < size; ++i)
    if (static_cast<const std::uint8_t*>(block)[i] != static_cast<std::uint8_t>(seed + i))
      payloads_intact = false;
}

void heap_work() {
  constexpr std::uint32_t sizes[] = {8, 24, 100, 512, 600, 3000};
  constexpr std::uint32_t resized[] = {8, 2000, 100, 40, 100, 5000};
  for (const HeapFunctions& heap : heaps) {
    void* blocks[6];
    std::uint32_t kept[6];
    for (int i = 0; i < 6; ++i) {
      blocks[i] = heap.allocate(sizes[i]);
      kept[i] = sizes[i];
      if (!blocks[i]) ++refused_requests;
      if (blocks[i]) fill(blocks[i], sizes[i], static_cast<std::uint8_t>(i * 37));
    }
    for (int i = 0; i < 6; ++i) {
      if (!blocks[i] || resized[i] == sizes[i]) continue;
      void* moved = heap.reallocate(blocks[i], resized[i]);
      if (!moved) {
        ++refused_requests;  // the old block stays as it was
        continue;
      }
      const std::uint32_t common = sizes[i] < resized[i] ? sizes[i] : resized[i];
      check(moved, common, static_cast<std::uint8_t>(i * 37));
      blocks[i] = moved;
      kept[i] = common;
    }
    for (int i = 0; i < 6; ++i) {
      if (!blocks[i]) continue;
      check(blocks[i], kept[i], static_cast<std::uint8_t>(i * 37));
      heap.deallocate(blocks[i]);
    }
  }
}

void heap_scenario() {
  SimpleHeap1::init();
  ThreadHeap2::init();
  heap_work();
  run_on_thread(heap_work);
  run_on_thread(heap_work);
  // The profiler's first report starts its clock; an operation of 2^25 heap ticks then prints a line.
  heap_profile_record(heap_ticks());
  heap_profile_record(heap_ticks() - (1u << 25));
}

// --- Hashtables: crowded tables grown by the resizing lookups, others registered and summarised.
std::unique_ptr<test_tables::Table> grown_integers, grown_strings, registered[3];

void hashtables_scenario() {
  for (std::uint32_t key = 0; key < 13; ++key)
    integer_bucket_index_resizing_registering(&grown_integers->object, key);
  for (const std::string& key : grown_strings->strings)
    string_bucket_index_resizing_registering(
        &grown_strings->object, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(key.c_str())));
  for (auto& table : registered) integer_bucket_index_registering(&table->object, 1);
  hashtable_summary();
}

// --- Call profiler: two named sites called on two threads, then the report.
constexpr std::uintptr_t sites_page = 0x602000;
constexpr std::uintptr_t first_site = sites_page + game_code::leading_bytes;

__attribute__((noipa)) int __cdecl forty_two() {
  return 42;
}
int wrong_results = 0;

void call_work() {
  for (int i = 0; i < 10; ++i)
    for (std::uintptr_t site : {first_site, first_site + 8})
      if (reinterpret_cast<int (*)()>(site)() != 42) ++wrong_results;
}

void call_profiler_scenario() {
  call_work();
  run_on_thread(call_work);
  CallPerf::CP_flush_thread_buffer(PerThread::get()->serial);
  CallPerf::CP_report();
}

// --- DirectInput: the wrapped interface and the wrapped mouse, made and released.
DirectInput8CreateFn real_create = nullptr;
int polls = 0;

void direct_input_scenario() {
  void* out = nullptr;
  HRESULT result = create_fake_direct_input(
      real_create, [] { ++polls; }, GetModuleHandleA(nullptr), 0x0800, IID_IDirectInput8A, &out, nullptr);
  if (result == E_OUTOFMEMORY) {
    ++refused_requests;
    return;
  }
  auto* direct_input = static_cast<IDirectInput8A*>(out);
  IDirectInputDevice8A* mouse = nullptr;
  result = direct_input->CreateDevice(GUID_SysMouse, &mouse, nullptr);
  if (result == E_OUTOFMEMORY) {
    ++refused_requests;
  } else {
    DIMOUSESTATE2 state;
    mouse->GetDeviceState(sizeof state, &state);
    mouse->Release();
  }
  direct_input->Release();
}

// --- Logging: lines for the log file and the console queue, and the queue taken by the main thread.
constexpr int logged_lines = 20;
std::vector<std::string> queued;

void logging_scenario() {
  for (int i = 0; i < logged_lines; ++i) log_message("allocation sweep line %d", i);
  std::vector<std::string> taken = take_console_queue();
  queued.swap(taken);
}

// Child bodies: each counts or fails the allocation the parent names, then checks its counts.
class AllocationSweepChild : public ::testing::Test {
 protected:
  void SetUp() override { PerThread::get(); }  // start-up: the main thread's record
  void run(void (*scenario)()) {
    failing_allocation::start_counting(failing_allocation::number_from_command_line(),
                                       failing_allocation::sized_from_command_line());
    scenario();
    const long allocations = failing_allocation::stop_counting();
    const failing_allocation::SizedAllocation numbered = failing_allocation::numbered_failure();
    if (refused_requests > 1) ADD_FAILURE() << refused_requests << " requests of the game found no memory";
    if (refused_requests == 1)
      log_message("allocation sweep: a request of the game found no memory (%s)", note_mark);
    expect_counts();
    if (!HasFailure())
      log_message("%s%ld allocations; %ld failed; the numbered one: %u bytes, number %ld of that size",
                  done_line, allocations, failing_allocation::failures(), numbered.size, numbered.ordinal);
  }
  virtual void expect_counts() {}
};

struct LocksChild : AllocationSweepChild {
  void expect_counts() override { EXPECT_EQ(protected_count, 6u); }
};
TEST_F(LocksChild, DISABLED_Scenario) {
  cs_default_mode = 2;
  run(locks_scenario);
}

struct LightLocksChild : AllocationSweepChild {
  void expect_counts() override {
    EXPECT_EQ(protected_count, 6u);
    EXPECT_EQ(light_lock.count, 0);
  }
};
TEST_F(LightLocksChild, DISABLED_Scenario) {
  DWORD previous = 0;
  VirtualProtect(reinterpret_cast<void*>(host::code::light_cs_enter), 5, PAGE_EXECUTE_READWRITE, &previous);
  *reinterpret_cast<volatile std::uintptr_t*>(host::slot::InterlockedCompareExchange) =
      reinterpret_cast<std::uintptr_t>(
          GetProcAddress(GetModuleHandleA("kernel32.dll"), "InterlockedCompareExchange"));
  settings::light_critical_sections.bFullHooks = true;
  settings::light_critical_sections.bEnableProfiling = true;
  settings::light_critical_sections.iDefaultMode = 2;
  install_full_LCS_hooks();
  run(light_locks_scenario);
}

struct HeapChild : AllocationSweepChild {
  void expect_counts() override { EXPECT_TRUE(payloads_intact); }
};
TEST_F(HeapChild, DISABLED_Scenario) {
  settings::heap.iHeapSize = 16;  // room for the warm-up unit of every SimpleHeap1 class
  initialize_heap_profile_lock();
  run(heap_scenario);
}

struct HashtablesChild : AllocationSweepChild {
  void expect_counts() override {
    std::uint32_t found = 0;
    EXPECT_TRUE(test_tables::every_entry_in_its_bucket(grown_integers->object, rehash_integer, found));
    EXPECT_EQ(found, 13u);
    EXPECT_TRUE(test_tables::every_entry_in_its_bucket(grown_strings->object, rehash_string, found));
    EXPECT_EQ(found, 13u);
  }
};
TEST_F(HashtablesChild, DISABLED_Scenario) {
  test_tables::install_stand_in_heap();
  create_summary_lock();
  settings::hashtables.iHashtableResizeDelay = 0;
  grown_integers = test_tables::integer_table(3, 13);
  grown_strings = test_tables::string_table(3, 13);
  for (auto& table : registered) table = test_tables::integer_table(5001, 2);
  run(hashtables_scenario);
}

struct CallProfilerChild : AllocationSweepChild {
  void expect_counts() override { EXPECT_EQ(wrong_results, 0); }
};
TEST_F(CallProfilerChild, DISABLED_Scenario) {
  CallPerf::initialize();
  game_code::open(sites_page, 0x1000);
  // The sites call a game function in the game's code, which jumps on to forty_two.
  const std::uintptr_t game_forty_two = sites_page + 0x800;
  auto* jump = reinterpret_cast<std::uint8_t*>(game_forty_two);
  const std::uint32_t to_forty_two = reinterpret_cast<std::uintptr_t>(&forty_two) - (game_forty_two + 5);
  jump[0] = 0xE9;  // jmp rel32
  std::memcpy(jump + 1, &to_forty_two, 4);
  for (std::uintptr_t site : {first_site, first_site + 8}) game_code::put_call_then_ret(site, game_forty_two);
  ASSERT_TRUE(CallPerf::hook_call(first_site, "first site"));
  ASSERT_TRUE(CallPerf::hook_call(first_site + 8, "second site"));
  run(call_profiler_scenario);
}

struct DirectInputChild : AllocationSweepChild {};
TEST_F(DirectInputChild, DISABLED_Scenario) {
  HMODULE library = LoadLibraryA("dinput8.dll");
  ASSERT_NE(library, nullptr);
  real_create = reinterpret_cast<DirectInput8CreateFn>(GetProcAddress(library, "DirectInput8Create"));
  ASSERT_NE(real_create, nullptr);
  run(direct_input_scenario);
}

struct LoggingChild : AllocationSweepChild {
  void expect_counts() override {
    // In order, none repeated, at most the one line that found no memory left out.
    EXPECT_GE(queued.size(), static_cast<std::size_t>(logged_lines - 1));
    int next = 0;
    for (const std::string& line : queued) {
      const int number = std::atoi(line.c_str() + std::strlen("allocation sweep line "));
      EXPECT_TRUE(number == next || number == next + 1) << line;
      next = number + 1;
    }
  }
};
TEST_F(LoggingChild, DISABLED_Scenario) {
  settings::master.bLogToConsole = true;
  run(logging_scenario);
}

// Two allocations failed in one run, each the first the sweep found whose line starts with its note
// text (the same text twice: the first two of that kind).
struct TwoFailures {
  const char* what;
  const char* first_note;
  const char* second_note;
};

struct Sweep {
  const char* name;
  const char* child;
  std::vector<std::string> fatal_lines;  // the messages the scenario's allocations may end the game with
  std::vector<TwoFailures> two_failures;
};

const Sweep sweeps[] = {
    {"LocksWithProfiling",
     "LocksChild.DISABLED_Scenario",
     {"PerThread - out of memory"},
     {{"a wait buffer and a wait record", "PerfData3: out of memory for a wait buffer",
       "PerfData3: out of memory, wait records dropped"}}},
    {"LightCriticalSectionsFullHooks", "LightLocksChild.DISABLED_Scenario", {"PerThread - out of memory"}},
    {"HeapStartUpAndThreadCaches",
     "HeapChild.DISABLED_Scenario",
     {"SimpleHeap1::init() - failed to allocate superblock",
      "SimpleHeap1::init() - failed to allocate subblock_lookup",
      "ERROR: SimpleHeap2::init - main block allocation failed, shutting down",
      "ERROR: ThreadHeap2: failed to allocate a thread cache", "PerThread - out of memory"}},
    {"HashtablesResizingAndRegistry",
     "HashtablesChild.DISABLED_Scenario",
     {},
     {{"two bucket arrays", "hashtables: out of memory for ", "hashtables: out of memory for "}}},
    {"CallProfiler", "CallProfilerChild.DISABLED_Scenario", {"PerThread - out of memory"}},
    {"DirectInputWrappers", "DirectInputChild.DISABLED_Scenario", {}},
    {"LoggingAndConsoleQueue", "LoggingChild.DISABLED_Scenario", {}},
};

void PrintTo(const Sweep& sweep, std::ostream* out) {
  *out << sweep.name;
}

struct Outcome {
  ChildResult child;
  std::vector<std::string> lines;
  std::string last;
  // How many allocations a run that went on numbered, the failed ones included, and how many failed.
  long numbered() const { return done().numbered; }
  long failed() const { return done().failed; }
  // The allocation that failed by its number, by size.
  failing_allocation::SizedAllocation numbered_failure() const { return done().numbered_failure; }
  std::vector<std::string> notes() const {
    std::vector<std::string> found;
    for (const std::string& line : lines)
      if (line.find(note_mark) != std::string::npos) found.push_back(line);
    return found;
  }
  std::string log() const {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
  }

 private:
  struct Done {
    long numbered = -1, failed = -1;
    failing_allocation::SizedAllocation numbered_failure{0, 0};
  };
  Done done() const {
    Done d;
    if (last.rfind(done_line, 0) == 0)
      std::sscanf(last.c_str() + std::strlen(done_line),
                  "%ld allocations; %ld failed; the numbered one: %u bytes, number %ld of that size",
                  &d.numbered, &d.failed, &d.numbered_failure.size, &d.numbered_failure.ordinal);
    return d;
  }
};

Outcome run_sweep_child(const std::string& child, const std::string& folder, long fail_at,
                        const std::vector<failing_allocation::SizedAllocation>& also_failing = {}) {
  DeleteFileA((folder + "\\Vorlane.log").c_str());
  Outcome outcome;
  std::vector<std::string> arguments = {"--gtest_filter=" + child, "--gtest_also_run_disabled_tests",
                                        "--gtest_brief=1",
                                        failing_allocation::argument + std::to_string(fail_at)};
  if (!also_failing.empty()) arguments.push_back(failing_allocation::sized_argument_for(also_failing));
  outcome.child = run_child(own_program(), arguments, folder, 30000);
  outcome.lines = split_lines(read_file(folder + "\\Vorlane.log"));
  outcome.last = last_line_of(folder + "\\Vorlane.log");
  return outcome;
}

// A scenario's path may depend on timing (a contended entry that happens to wait long folds the
// statistics early), so the number of its allocations may vary a little from run to run: a run
// that never reached the allocation to fail is run again.
constexpr int runs_to_reach = 5;

Outcome run_until_reached(const std::string& child, const std::string& folder, long fail_at) {
  Outcome outcome = run_sweep_child(child, folder, fail_at);
  for (int run = 1; run < runs_to_reach && outcome.child.exit_code == 0 && outcome.numbered() < fail_at;
       ++run)
    outcome = run_sweep_child(child, folder, fail_at);
  return outcome;
}

// Children run a few at a time, each runner in a folder of its own.
constexpr int runners = 3;

class AllocationSweep : public ::testing::TestWithParam<Sweep> {};

TEST_P(AllocationSweep, EachFailedAllocationIsLoggedOnceAndDroppedOrEndsTheGameWithItsOwnMessage) {
  const Sweep& sweep = GetParam();
  const std::string folder = scratch_folder();
  const Outcome counted = run_sweep_child(sweep.child, folder, 0);
  ASSERT_TRUE(counted.child.started);
  ASSERT_EQ(counted.child.exit_code, 0u) << counted.last;
  const long allocations = counted.numbered();
  ASSERT_GT(allocations, 0) << counted.last;

  std::vector<Outcome> outcomes(allocations + 1);
  std::atomic<long> next{1};
  std::vector<std::thread> threads;
  for (int r = 0; r < runners; ++r)
    threads.emplace_back([&, r] {
      const std::string own_folder = folder + "\\" + std::to_string(r);
      make_directories(own_folder);
      for (long n = next++; n <= allocations; n = next++)
        outcomes[n] = run_until_reached(sweep.child, own_folder, n);
    });
  for (std::thread& thread : threads) thread.join();

  for (long n = 1; n <= allocations; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(allocations));
    const Outcome& outcome = outcomes[n];
    ASSERT_TRUE(outcome.child.started);
    ASSERT_FALSE(outcome.child.timed_out);
    if (outcome.child.exit_code == 0) {
      ASSERT_EQ(outcome.last.rfind(done_line, 0), 0u) << outcome.last;
      if (outcome.numbered() < n) continue;  // this path has fewer allocations
      EXPECT_EQ(outcome.notes().size(), 1u) << "lines saying what found no memory, in:\n" << outcome.log();
    } else {
      EXPECT_EQ(outcome.child.exit_code, static_cast<unsigned>(fatal_exit_code)) << outcome.last;
      bool known = false;
      for (const std::string& line : sweep.fatal_lines) known = known || outcome.last == line;
      EXPECT_TRUE(known) << "last line: " << outcome.last;
    }
  }

  for (const TwoFailures& two : sweep.two_failures) {
    SCOPED_TRACE(two.what);
    std::vector<failing_allocation::SizedAllocation> chosen;
    for (const std::string note : {two.first_note, two.second_note}) {
      for (long n = 1; n <= allocations; ++n) {
        const Outcome& outcome = outcomes[n];
        const failing_allocation::SizedAllocation sized = outcome.numbered_failure();
        const bool taken =
            !chosen.empty() && chosen[0].size == sized.size && chosen[0].ordinal == sized.ordinal;
        if (outcome.numbered() < n || sized.ordinal == 0 || taken) continue;
        const std::vector<std::string> notes = outcome.notes();
        if (notes.size() == 1 && notes[0].rfind(note, 0) == 0) {
          chosen.push_back(sized);
          break;
        }
      }
    }
    ASSERT_EQ(chosen.size(), 2u) << "allocations whose failure the sweep saw logged with each note";
    SCOPED_TRACE(failing_allocation::sized_argument_for(chosen));
    const Outcome both = run_sweep_child(sweep.child, folder, 0, chosen);
    ASSERT_EQ(both.child.exit_code, 0u) << both.last;
    ASSERT_EQ(both.last.rfind(done_line, 0), 0u) << both.last;
    EXPECT_EQ(both.failed(), 2) << both.last;
    const std::vector<std::string> notes = both.notes();
    const bool one_kind = std::string(two.first_note) == two.second_note;
    EXPECT_EQ(notes.size(), one_kind ? 1u : 2u) << "lines saying what found no memory, in:\n" << both.log();
    for (const char* note : {two.first_note, two.second_note}) {
      int lines_of_kind = 0;
      for (const std::string& line : notes) lines_of_kind += line.rfind(note, 0) == 0;
      EXPECT_EQ(lines_of_kind, 1) << note << ", in:\n" << both.log();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Features, AllocationSweep, ::testing::ValuesIn(sweeps),
                         [](const ::testing::TestParamInfo<Sweep>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace

// The call profiler's recording and folding on real threads: the 65th event folds the 64 before
// it, broken alternations end the process with their message, what the wrappers record around
// recursion and abandoned calls, threads past the blocks, and the report of an empty slot table.
#include "profiler/call_perf.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <regex>
#include <vector>

#include "locks/per_thread.h"
#include "profiler/call_nesting.h"
#include "profiler/call_wrapper.h"
#include "support/child_process.h"

namespace {

std::int32_t new_slot() {
  CallPerf::initialize();
  const std::int32_t slot = CallPerf::reserve_slot("test", 0x401000, 0x402000, 0x401005);
  CallPerf::publish_slot(slot);
  CallPerf::get_call_wrapper(slot);  // the wrappers' return points exist from here on
  return slot;
}

// Runs body on a thread of its own, which thereby gets a fresh serial (never the main thread's).
void on_new_thread(std::function<void()> body) {
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](void* parameter) WINAPI -> DWORD {
        (*static_cast<std::function<void()>*>(parameter))();
        return 0;
      },
      &body, 0, nullptr);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

std::int32_t own_serial() {
  return PerThread::get()->serial;
}

std::vector<std::uint8_t> buffered_types(std::int32_t serial) {
  const CallPerf::ThreadBlock& block = CallPerf::thread_block(serial);
  std::vector<std::uint8_t> types;
  for (std::int32_t i = 0; i < block.event_count; ++i) types.push_back(block.events[i].type);
  return types;
}

}  // namespace

TEST(CallPerfRecording, The65thEventFoldsTheBufferedOnesAndStartsANewBuffer) {
  const std::int32_t slot = new_slot();
  std::int32_t serial = 0, count_at_64 = -1, count_after = -1;
  std::uint64_t completed_at_64 = 99, completed_after = 0;
  std::uint8_t first_type_after = 0;
  on_new_thread([&] {
    serial = own_serial();
    for (int i = 0; i < 32; ++i) {
      EXPECT_EQ(CallPerf::CP_call_entered(slot), 0x402000u);
      EXPECT_EQ(CallPerf::CP_call_returned(slot), 0x401005u);
    }
    const CallPerf::ThreadBlock& block = CallPerf::thread_block(serial);
    count_at_64 = block.event_count;
    completed_at_64 = block.statistics[slot].completed_calls;
    CallPerf::CP_call_entered(slot);
    count_after = block.event_count;
    completed_after = block.statistics[slot].completed_calls;
    first_type_after = block.events[0].type;
  });
  ASSERT_GT(serial, 1);
  EXPECT_EQ(count_at_64, 64);
  EXPECT_EQ(completed_at_64, 0u);
  EXPECT_EQ(count_after, 1);
  EXPECT_EQ(completed_after, 32u);
  EXPECT_EQ(first_type_after, CallPerf::entered_event);
  EXPECT_GT(CallPerf::thread_block(serial).statistics[slot].total_cycles, 0u);
}

// Wrapped calls, as the wrappers report them: the stack address of the return address on entry,
// the stack pointer after the return. A recursive call runs below the outer one's return address.
// The stack is a buffer on the calling thread's own stack; addresses are given as in a stack whose
// top is 0x1200. As a wrapper does, each entry puts the slot's return point into the return
// address cell; 'W' stands for game code writing that cell after the call in it has been left.
class WrappedStack {
 public:
  explicit WrappedStack(std::int32_t slot) : slot_(slot) {}
  std::uint32_t enter(std::uint32_t at) {
    const std::uint32_t target = CallPerf::CP_wrapper_entered(slot_, address(at));
    cell(at) = CallPerf::wrapper_return_point(slot_);
    return target;
  }
  std::uint32_t leave(std::uint32_t at) { return CallPerf::CP_wrapper_returned(slot_, address(at)); }
  void write(std::uint32_t at) { cell(at) = 0x0040C115; }

 private:
  static constexpr std::uint32_t top = 0x1200;
  std::uint32_t address(std::uint32_t at) {
    return static_cast<std::uint32_t>(
        reinterpret_cast<std::uintptr_t>(&words_[(at - (top - sizeof words_)) / 4]));
  }
  std::uint32_t& cell(std::uint32_t at) { return *reinterpret_cast<std::uint32_t*>(address(at)); }
  std::int32_t slot_;
  std::uint32_t words_[0x140] = {};  // 0x0D00 up to the top
};

struct WrappedCall {
  const char* shows;
  std::vector<std::pair<char, std::uint32_t>> steps;  // 'E' entered, 'R' returned or 'W', with the stack
  std::vector<std::uint8_t> buffered;
  std::uint64_t completed;
};

class CallPerfWrapped : public ::testing::TestWithParam<int> {};

TEST_P(CallPerfWrapped, OnlyTheOutermostCallIsTimedAndAnAbandonedOneIsNeverFatal) {
  constexpr std::uint8_t E = CallPerf::entered_event, R = CallPerf::returned_event,
                         A = CallPerf::abandoned_event;
  static const WrappedCall cases[] = {
      {"a plain call", {{'E', 0x1000}, {'R', 0x1004}}, {E, R}, 1},
      {"a recursive call inside is not recorded",
       {{'E', 0x1000}, {'E', 0x0F00}, {'R', 0x0F04}, {'R', 0x1004}},
       {E, R},
       1},
      {"a stdcall return above its arguments still closes the call",
       {{'E', 0x1000}, {'R', 0x100C}},
       {E, R},
       1},
      {"an entry where an open call was is a new call after an abandoned one",
       {{'E', 0x1000}, {'E', 0x1000}, {'R', 0x1004}},
       {E, A, E, R},
       1},
      {"an entry above an open call abandons it too",
       {{'E', 0x1000}, {'E', 0x1100}, {'R', 0x1104}},
       {E, A, E, R},
       1},
      {"a recursive call left by an exception caught inside the outer one",
       {{'E', 0x1000}, {'E', 0x0E00}, {'R', 0x1004}},
       {E, R},
       1},
      {"a return never entered on this thread is not recorded", {{'R', 0x1004}}, {}, 0},
      {"an entry from deeper after the open call was left and its cell written is a new call",
       {{'E', 0x1000}, {'W', 0x1000}, {'E', 0x0F00}, {'R', 0x0F04}, {'E', 0x0F00}, {'R', 0x0F04}},
       {E, A, E, R, E, R},
       2},
  };
  const WrappedCall& c = cases[GetParam()];
  const std::int32_t slot = new_slot();
  std::vector<std::uint8_t> buffered;
  std::uint64_t completed = 0;
  on_new_thread([&] {
    WrappedStack stack(slot);
    for (const auto& [kind, at] : c.steps) {
      if (kind == 'E')
        EXPECT_EQ(stack.enter(at), 0x402000u);
      else if (kind == 'R')
        EXPECT_EQ(stack.leave(at), 0x401005u);
      else
        stack.write(at);
    }
    buffered = buffered_types(own_serial());
    CallPerf::CP_flush_thread_buffer(own_serial());
    completed = CallPerf::thread_block(own_serial()).statistics[slot].completed_calls;
  });
  EXPECT_EQ(buffered, c.buffered) << c.shows;
  EXPECT_EQ(completed, c.completed) << c.shows;
}

INSTANTIATE_TEST_SUITE_P(Cases, CallPerfWrapped, ::testing::Range(0, 8));

TEST(CallPerfWrapped, TheOutermostCallsTimeRunsFromItsEntryToItsReturn) {
  const std::int32_t slot = new_slot();
  std::uint64_t entered = 0, returned = 0, total = 0;
  on_new_thread([&] {
    WrappedStack stack(slot);
    stack.enter(0x1100);
    stack.enter(0x1000);
    stack.leave(0x1004);
    stack.leave(0x1104);
    const CallPerf::ThreadBlock& block = CallPerf::thread_block(own_serial());
    entered = block.events[0].time;
    returned = block.events[1].time;
    CallPerf::CP_flush_thread_buffer(own_serial());
    total = block.statistics[slot].total_cycles;
  });
  EXPECT_GT(returned, entered);
  EXPECT_EQ(total, returned - entered);
}

// An open call's return cell is read only within the thread's stack as its TEB gives it. Code that
// switches stacks by hand runs on memory the TEB does not describe, and a stack it has left may
// have been freed or reused since. Here the TEB describes the middle of a block of its own, and each
// open call's cell, below that stack's limit, within it or above its base, still holds its
// wrapper's return point when the next entry comes from below it.
TEST(CallPerfWrapped, AnOpenCallsReturnCellIsReadOnlyWithinTheThreadsStack) {
  constexpr std::uint8_t E = CallPerf::entered_event, A = CallPerf::abandoned_event;
  constexpr std::uintptr_t stack_limit = 0x8000, stack_base = 0xC000;
  const struct {
    const char* shows;
    std::uintptr_t cell;
    std::vector<std::uint8_t> buffered;
  } cases[] = {
      {"within the stack: a recursive call, not recorded", 0xA000, {E}},
      {"below the stack's limit: never read, the open call is abandoned", 0x2000, {E, A, E}},
      {"above the stack's base: never read, the open call is abandoned", 0xE000, {E, A, E}},
  };
  auto* block =
      static_cast<std::uint8_t*>(VirtualAlloc(nullptr, 0x10000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(block, nullptr);
  for (const auto& c : cases) {
    const std::int32_t slot = new_slot();
    std::vector<std::uint8_t> buffered;
    on_new_thread([&] {
      const std::int32_t serial = own_serial();  // the thread's record is made on its own stack
      auto* cell = reinterpret_cast<std::uint32_t*>(block + c.cell);
      *cell = CallPerf::wrapper_return_point(slot);
      const auto open_stack = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(cell));
      NT_TIB* tib = reinterpret_cast<NT_TIB*>(NtCurrentTeb());
      void* const own_limit = tib->StackLimit;
      void* const own_base = tib->StackBase;
      tib->StackLimit = block + stack_limit;
      tib->StackBase = block + stack_base;
      CallPerf::CP_wrapper_entered(slot, open_stack);
      CallPerf::CP_wrapper_entered(slot, open_stack - 0x40);
      tib->StackLimit = own_limit;
      tib->StackBase = own_base;
      buffered = buffered_types(serial);
    });
    EXPECT_EQ(buffered, c.buffered) << c.shows;
  }
  VirtualFree(block, 0, MEM_RELEASE);
}

// Child bodies: run only by the tests below, each in a fresh process whose main thread takes
// serial 1, so the threads they start are 2 and 3.
TEST(CallPerfChild, DISABLED_ReturnOnAnotherThread) {
  PerThread::get();
  const std::int32_t slot = new_slot();
  on_new_thread([&] { CallPerf::CP_call_entered(slot); });
  on_new_thread([&] {
    CallPerf::CP_call_returned(slot);
    CallPerf::CP_flush_thread_buffer(own_serial());
  });
}

TEST(CallPerfChild, DISABLED_RecursiveEntry) {
  PerThread::get();
  const std::int32_t slot = new_slot();
  on_new_thread([&] {
    CallPerf::CP_call_entered(slot);
    CallPerf::CP_call_entered(slot);
    CallPerf::CP_flush_thread_buffer(own_serial());
  });
}

TEST(CallPerfChild, DISABLED_ReportWithNoSlots) {
  CallPerf::initialize();
  CallPerf::CP_report();
}

// Threads beyond the blocks record nothing and say so once; the threads before them go on.
TEST(CallPerfChild, DISABLED_ThreadsPastTheBlocks) {
  PerThread::get();
  const std::int32_t slot = new_slot();
  for (int i = 0; i < 40; ++i) {
    on_new_thread([&] {
      CallPerf::CP_call_entered(slot);
      CallPerf::CP_call_returned(slot);
      const std::int32_t serial = own_serial();
      if (serial < CallPerf::thread_blocks) ASSERT_EQ(CallPerf::thread_block(serial).event_count, 2);
    });
  }
  CallPerf::CP_call_entered(slot);
  CallPerf::CP_call_returned(slot);
  ASSERT_EQ(CallPerf::thread_block(1).event_count, 2);
}

// Times put straight into the blocks: serial 1 is the main thread, the three threads started
// after it are serials 2, 3 and 4. Slot a: 5000 cycles on the main thread, 300, 900 and 900 on
// the others (the tie goes to the first); b only on serial 4, c only on the main thread, d only
// on serial 2.
TEST(CallPerfChild, DISABLED_ReportWithTopThreads) {
  PerThread::get();
  CallPerf::initialize();
  std::int32_t slot[4];
  const char* names[] = {"a", "b", "c", "d"};
  for (int i = 0; i < 4; ++i) {
    slot[i] = CallPerf::reserve_slot(names[i], 0x401000 + 16 * i, 0x402000, 0x401005 + 16 * i);
    CallPerf::publish_slot(slot[i]);
  }
  const std::uint64_t cycles[4][4] = {
      // serial 1, 2, 3, 4
      {5000, 300, 900, 900},
      {0, 0, 0, 700},
      {400, 0, 0, 0},
      {0, 50, 0, 0},
  };
  const auto record_own = [&](int column) {
    CallPerf::ThreadBlock* block = CallPerf::current_thread_block();
    ASSERT_EQ(own_serial(), column + 1);
    for (int i = 0; i < 4; ++i) {
      if (cycles[i][column] == 0) continue;
      CallPerf::record_event(block, slot[i], CallPerf::entered_event, 1000);
      CallPerf::record_event(block, slot[i], CallPerf::returned_event, 1000 + cycles[i][column]);
    }
    CallPerf::CP_flush_thread_buffer(own_serial());
  };
  record_own(0);
  for (int column = 1; column < 4; ++column) on_new_thread([&] { record_own(column); });
  CallPerf::CP_report();
}

TEST(CallPerfReport, NamesTheThreadWithTheLargestShareAndForASlotTimedOnOneThreadThatThread) {
  const std::string folder = scratch_folder();
  const ChildResult child = run_test_in_child("CallPerfChild.DISABLED_ReportWithTopThreads", folder);
  ASSERT_TRUE(child.started);
  EXPECT_EQ(child.exit_code, 0u);
  const std::vector<std::string> lines = split_lines(read_file(folder + "\\Vorlane.log"));
  // The last report, the one the child asked for.
  auto begin = lines.end();
  for (auto line = lines.begin(); line != lines.end(); ++line)
    if (line->rfind("beginning of CallPerf data", 0) == 0) begin = line;
  ASSERT_GE(lines.end() - begin, 6);
  // Shares of main / top thread / all but main, the top thread, the name.
  const char* tails[] = {"70%/13%/30%  3 a", " 0%/99%/99%  4 b", "99%/ 0%/ 0%    c", " 0%/99%/99%  2 d"};
  for (int i = 0; i < 4; ++i) {
    const std::string& line = begin[1 + i];
    const std::string tail = tails[i];
    EXPECT_TRUE(line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
        << line << " should end with " << tail;
  }
}

struct FatalCase {
  const char* child;
  const char* last_line;
};

class CallPerfFatal : public ::testing::TestWithParam<int> {};

TEST_P(CallPerfFatal, EndsTheProcessWithTheSlotThreadAndEventTypes) {
  static const FatalCase cases[] = {
      {"CallPerfChild.DISABLED_ReturnOnAnotherThread",
       "CallPerf::CP_flush_thread_buffer - slot 0, thread 3, et 22, old et 0"},
      {"CallPerfChild.DISABLED_RecursiveEntry",
       "CallPerf::CP_flush_thread_buffer - slot 0, thread 2, et 17, old et 17"},
  };
  const FatalCase& c = cases[GetParam()];
  const std::string folder = scratch_folder();
  const ChildResult child = run_test_in_child(c.child, folder);
  ASSERT_TRUE(child.started);
  EXPECT_EQ(child.exit_code, 1u);
  EXPECT_EQ(last_line_of(folder + "\\Vorlane.log"), c.last_line);
}

INSTANTIATE_TEST_SUITE_P(Cases, CallPerfFatal, ::testing::Values(0, 1));

TEST(CallPerfReport, WithNoSlotsItIsItsTwoFramingLines) {
  const std::string folder = scratch_folder();
  const ChildResult child = run_test_in_child("CallPerfChild.DISABLED_ReportWithNoSlots", folder);
  ASSERT_TRUE(child.started);
  EXPECT_EQ(child.exit_code, 0u);
  const std::vector<std::string> lines = split_lines(read_file(folder + "\\Vorlane.log"));
  ASSERT_EQ(lines.size(), 2u);
  std::smatch begin, end;
  ASSERT_TRUE(
      std::regex_match(lines[0], begin, std::regex("beginning of CallPerf data @ time ([0-9]+\\.[0-9])")));
  ASSERT_TRUE(std::regex_match(lines[1], end, std::regex("end of CallPerf data @ time ([0-9]+\\.[0-9])")));
  EXPECT_EQ(begin[1], end[1]);
}

TEST(CallPerfRecording, ThreadsPastTheBlocksRecordNothingAndTheLogSaysSoOnce) {
  const std::string folder = scratch_folder();
  const ChildResult child = run_test_in_child("CallPerfChild.DISABLED_ThreadsPastTheBlocks", folder);
  ASSERT_TRUE(child.started);
  EXPECT_EQ(child.exit_code, 0u);
  const std::vector<std::string> lines = split_lines(read_file(folder + "\\Vorlane.log"));
  int notes = 0;
  for (const std::string& line : lines)
    if (line.rfind("CallPerf - only the first ", 0) == 0) {
      ++notes;
      EXPECT_EQ(line,
                "CallPerf - only the first 31 threads are profiled; thread serial# 32 and any later one "
                "record nothing");
    }
  EXPECT_EQ(notes, 1);
}

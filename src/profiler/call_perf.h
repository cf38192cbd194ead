// The call profiler's slot table and per-thread blocks: recording entered and returned events
// into the calling thread's buffer, folding a buffer into that thread's per-slot statistics, and
// the periodic report from the main thread's folds. Registering call sites is hook_call's job.
#pragma once

#include <cstdint>

namespace CallPerf {

constexpr std::int32_t max_slots = 256;
// Blocks are indexed by the PerThread serial; serial 0 is never handed out, so 31 threads record.
constexpr std::int32_t thread_blocks = 32;
constexpr std::int32_t buffer_events = 64;
constexpr std::uint32_t report_interval_ms = 15000;

constexpr std::uint8_t no_event = 0;
constexpr std::uint8_t entered_event = 17;
constexpr std::uint8_t returned_event = 22;
// A call left by an exception (or any other unwinding) before it returned: it closes the open
// call without counting it or its time.
constexpr std::uint8_t abandoned_event = 30;

struct Slot {
  const char* name = nullptr;
  std::uint32_t target = 0;     // where the profiled call goes
  std::uint32_t call_site = 0;  // the call instruction
  std::uint32_t resume = 0;     // where the game continues after the call
};

struct Event {
  std::uint64_t time;
  std::uint16_t slot;
  std::uint8_t type;
};

struct SlotStatistics {
  std::uint64_t total_cycles;
  std::uint64_t completed_calls;
  std::uint64_t last_time;
  std::uint8_t last_type;
};

// Written only by its own thread; statistics change only inside that thread's folds, under the
// CallPerf lock, so the report (under the lock too) never sees half a fold.
struct ThreadBlock {
  Event events[buffer_events];
  std::int32_t event_count;
  SlotStatistics statistics[max_slots];
  // Per slot, the stack address of the return address of the outermost open call on this thread
  // (0: none). Used by the wrappers only; see call_nesting.cpp.
  std::uint32_t open_call_stack[max_slots];
};

extern Slot slots[max_slots];
extern std::int32_t slot_count;  // slots [0, slot_count) are complete and may be recorded
extern std::uint32_t last_report_ms;

// Install step: the CallPerf lock (spin count 4000).
void initialize();

// Record for the calling thread and return the slot's target / resume address. A thread whose
// serial has no block records nothing (said once in the log).
std::uint32_t CP_call_entered(std::int32_t slot);
std::uint32_t CP_call_returned(std::int32_t slot);
// Folds the buffered events of the thread with that serial; a fold by the main thread may report.
void CP_flush_thread_buffer(std::int32_t thread);
// Writes one line per slot between two framing lines, under the CallPerf lock.
void CP_report();

// The CallPerf lock, recursive.
void enter_lock();
void leave_lock();

// The calling thread's block, or none when its serial has none.
ThreadBlock* current_thread_block();
// Appends an event taken at time to the calling thread's block, folding a full buffer first.
void record_event(ThreadBlock* block, std::int32_t slot, std::uint8_t type, std::uint64_t time);
// Read access for reports and tests.
const ThreadBlock& thread_block(std::int32_t serial);

// Fills the next slot and returns its index; -1 (with the log line) when all are taken. The slot
// is not recorded until publish_slot.
std::int32_t reserve_slot(const char* name, std::uint32_t call_site, std::uint32_t target,
                          std::uint32_t resume);
void publish_slot(std::int32_t slot);

}  // namespace CallPerf

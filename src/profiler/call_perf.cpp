// Recording and folding. Recording takes no lock: a thread appends only to its own block. Folds of
// any thread and the report run under the CallPerf lock, a system critical section used through
// Vorlane's own imports (recursive, so a fold may run the report while it holds it).
#include "profiler/call_perf.h"

#include <windows.h>

#include <mmsystem.h>

#include <atomic>

#include "locks/per_thread.h"
#include "log/messages.h"
#include "platform/startup.h"
#include "timing/clocks.h"

namespace CallPerf {

Slot slots[max_slots];
std::int32_t slot_count = 0;
std::uint32_t last_report_ms = 0;

namespace {

CRITICAL_SECTION callperf_lock;
ThreadBlock blocks[thread_blocks];
// Set by the first thread whose serial has no block; the log says so once.
std::atomic<bool> unrecorded_threads_noted{false};

void note_unrecorded_thread(std::int32_t serial) {
  // relaxed: the flag only keeps the line from repeating; nothing else is published through it.
  if (unrecorded_threads_noted.exchange(true, std::memory_order_relaxed)) return;
  log_message(
      "CallPerf - only the first %d threads are profiled; thread serial# %d and any later one record nothing",
      thread_blocks - 1, serial);
}

[[noreturn]] void broken_sequence(std::int32_t slot, std::int32_t thread, std::uint8_t type,
                                  std::uint8_t last_type) {
  fatal_error("CallPerf::CP_flush_thread_buffer - slot %d, thread %d, et %d, old et %d", slot, thread, type,
              last_type);
}

void fold_locked(std::int32_t thread, const Event& event) {
  SlotStatistics& s = blocks[thread].statistics[event.slot];
  switch (event.type) {
    case entered_event:
      if (s.last_type != returned_event && s.last_type != no_event && s.last_type != abandoned_event)
        broken_sequence(event.slot, thread, event.type, s.last_type);
      break;
    case returned_event:
      if (s.last_type != entered_event) broken_sequence(event.slot, thread, event.type, s.last_type);
      s.total_cycles += event.time - s.last_time;
      s.completed_calls += 1;
      break;
    case abandoned_event:
      if (s.last_type != entered_event) broken_sequence(event.slot, thread, event.type, s.last_type);
      break;
    default:
      broken_sequence(event.slot, thread, event.type, s.last_type);
  }
  s.last_time = event.time;
  s.last_type = event.type;
}

std::uint32_t ms_since_startup() {
  return timeGetTime() - startup_time_ms;
}

}  // namespace

void initialize() {
  static bool initialized = false;  // the load runs once; a second call must not reset a lock in use
  if (initialized) return;
  InitializeCriticalSectionAndSpinCount(&callperf_lock, 4000);
  initialized = true;
}

void enter_lock() {
  EnterCriticalSection(&callperf_lock);
}
void leave_lock() {
  LeaveCriticalSection(&callperf_lock);
}

ThreadBlock* current_thread_block() {
  const std::int32_t serial = PerThread::get()->serial;
  if (serial < 0 || serial >= thread_blocks) {
    note_unrecorded_thread(serial);
    return nullptr;
  }
  return &blocks[serial];
}

void record_event(ThreadBlock* block, std::int32_t slot, std::uint8_t type, std::uint64_t time) {
  // At 64 or more: a count past 64 can only come from a fault, and must still be folded.
  if (block->event_count >= buffer_events) CP_flush_thread_buffer(static_cast<std::int32_t>(block - blocks));
  block->events[block->event_count] = Event{time, static_cast<std::uint16_t>(slot), type};
  block->event_count += 1;
}

std::uint32_t CP_call_entered(std::int32_t slot) {
  const std::uint64_t time = read_cycle_counter();
  if (ThreadBlock* block = current_thread_block()) record_event(block, slot, entered_event, time);
  return slots[slot].target;
}

std::uint32_t CP_call_returned(std::int32_t slot) {
  const std::uint64_t time = read_cycle_counter();
  if (ThreadBlock* block = current_thread_block()) record_event(block, slot, returned_event, time);
  return slots[slot].resume;
}

void CP_flush_thread_buffer(std::int32_t thread) {
  enter_lock();
  ThreadBlock& block = blocks[thread];
  const std::int32_t count = block.event_count < buffer_events ? block.event_count : buffer_events;
  for (std::int32_t i = 0; i < count; ++i) fold_locked(thread, block.events[i]);
  const std::uint32_t now = ms_since_startup();
  if (thread == PerThread::main_thread_serial && now - last_report_ms >= report_interval_ms) {
    last_report_ms = now;
    CP_report();
  }
  block.event_count = 0;
  leave_lock();
}

const ThreadBlock& thread_block(std::int32_t serial) {
  return blocks[serial];
}

std::int32_t reserve_slot(const char* name, std::uint32_t call_site, std::uint32_t target,
                          std::uint32_t resume) {
  if (slot_count >= max_slots) {
    log_message("CallPerf - maximum slots exceeded");
    return -1;
  }
  slots[slot_count] = Slot{name, target, call_site, resume};
  return slot_count;
}

void publish_slot(std::int32_t slot) {
  // Slots are registered during the load, before any game thread can reach a wrapper.
  slot_count = slot + 1;
}

}  // namespace CallPerf

// The per-thread record: created on a thread's first request, reached afterwards through one
// TlsAlloc slot read straight from the thread block. Records are never freed. Holds no feature
// state of its own beyond the stutter counter and the lock-wait buffer pointer.
#pragma once

#include <cstdint>

struct WaitBuffer;

// Identity of a thread for the life of the process: serial is the order in which threads first
// asked for a record, starting at 1 (the main thread, which asks during start-up). Serials are
// 32-bit and never wrap, so they are never 0, never reused and never negative; they stay below
// max_serial so that an owner field with two flag bits above it can hold one.
class PerThread {
 public:
  static constexpr std::int32_t main_thread_serial = 1;
  static constexpr std::int32_t max_serial = (1 << 30) - 1;

  WaitBuffer* wait_buffer = nullptr;  // own thread only
  std::uint32_t thread_id = 0;
  std::int8_t stutter_counter = 0;  // own thread only; wraps from 127 to -128
  std::int32_t serial = 0;

  // Once, from the query entry's early start-up; a second call ends the process.
  static void initialize();
  // The calling thread's record, created on first use. Leaves the thread's last-error value as it was.
  static PerThread* get() {
    if (PerThread* record = current()) return record;
    return create_for_current_thread();
  }
  // The calling thread's record, or null when it never asked for one; creates nothing.
  static PerThread* existing() { return current(); }
  // The stutter step: the counter's value before it is advanced, widened with its sign.
  std::int32_t take_stutter_count() {
    const std::int8_t taken = stutter_counter;
    stutter_counter = static_cast<std::int8_t>(static_cast<std::uint8_t>(taken) + 1u);
    return taken;
  }
  bool is_main_thread() const { return serial == main_thread_serial; }

  // Entering and leaving the lock that serialises record creation (a system critical section,
  // recursive); the profiled lock adoption holds it too.
  static void enter_lock();
  static void leave_lock();

 private:
  // The thread block (fs:0) keeps the first 64 TLS slots inline from offset 0xE10.
  static constexpr std::uint32_t inline_slots = 64;
  static constexpr std::uint32_t inline_slots_offset = 0xE10;
  static std::uint32_t tls_index;

  static PerThread* current() {
    if (tls_index < inline_slots) {
      PerThread* record;
      asm volatile("movl %%fs:(,%1,4), %0" : "=r"(record) : "r"(inline_slots_offset / 4 + tls_index));
      return record;
    }
    return current_from_api();
  }
  static PerThread* current_from_api();
  static PerThread* create_for_current_thread();
};

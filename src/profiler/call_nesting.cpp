// The stack decides which wrapped call an event belongs to. The stack grows down, so while a call
// whose return address sits at S is running, every call made inside it has its return address
// below S, and its return leaves the stack pointer at or below S; the call itself returns with the
// stack pointer above S (past its return address and any arguments it removes). Hence, with S the
// open outermost call of a slot on this thread:
// - an entry at or above S means the open call is gone (an exception unwound it): it is recorded
//   as abandoned, and the entry starts a new outermost call;
// - an entry below S is a recursive call while the open call is alive, and then the cell at S
//   still holds the return point its wrapper put there. A cell that holds anything else was
//   reused by the code that ran after an exception left the open call: that call is abandoned
//   too. A cell that still holds the return point after such an exit (the stack below the
//   exception's handler not yet written again) makes a call from deeper in the stack count as
//   recursive until one comes from at or above S, or the cell is written;
// - a return at or below S is a recursive call's: not recorded; above S it is the outermost's.
// So the alternation the folds check always holds for wrapped calls.
#include "profiler/call_nesting.h"

#include <windows.h>

#include "profiler/call_perf.h"
#include "profiler/call_wrapper.h"
#include "timing/clocks.h"

namespace CallPerf {

namespace {

// The open call at open_stack still runs below the entry being made: its return address cell
// lies on this thread's stack and holds its wrapper's return point. The cell is read only when
// it lies between the stack's limits in the thread's TEB, so a cell of a stack the thread has
// switched away from is never touched (that call counts as abandoned).
bool still_running(std::int32_t slot, std::uint32_t open_stack) {
  const NT_TIB* tib = reinterpret_cast<const NT_TIB*>(NtCurrentTeb());
  const auto limit = reinterpret_cast<std::uintptr_t>(tib->StackLimit);
  const auto base = reinterpret_cast<std::uintptr_t>(tib->StackBase);
  if (open_stack < limit || open_stack > base - 4) return false;
  return *reinterpret_cast<const volatile std::uint32_t*>(open_stack) == wrapper_return_point(slot);
}

}  // namespace

extern "C" std::uint32_t __cdecl CP_wrapper_entered(std::int32_t slot, std::uint32_t call_stack) {
  const std::uint64_t time = read_cycle_counter();
  ThreadBlock* block = current_thread_block();
  if (!block) return slots[slot].target;
  std::uint32_t& open = block->open_call_stack[slot];
  if (open != 0) {
    if (call_stack < open && still_running(slot, open)) return slots[slot].target;
    record_event(block, slot, abandoned_event, time);
  }
  open = call_stack;
  record_event(block, slot, entered_event, time);
  return slots[slot].target;
}

extern "C" std::uint32_t __cdecl CP_wrapper_returned(std::int32_t slot, std::uint32_t return_stack) {
  const std::uint64_t time = read_cycle_counter();
  ThreadBlock* block = current_thread_block();
  if (!block) return slots[slot].resume;
  std::uint32_t& open = block->open_call_stack[slot];
  // No open call: a return this thread never entered (its stack was switched); nothing to close.
  if (open == 0 || return_stack <= open) return slots[slot].resume;
  open = 0;
  record_event(block, slot, returned_event, time);
  return slots[slot].resume;
}

}  // namespace CallPerf

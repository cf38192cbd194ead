// The map of the game's code that the double lays out: an entry at each game code address it
// implements, and its own small routines placed so that their calls return to the game's known
// return addresses. Routines are called only through these addresses, so a jump written over an
// entry takes effect.
#pragma once

#include <cstdint>

#include "platform/host.h"

// Start addresses of the double's routines around fixed game addresses. Each is derived from the
// fixed address and the length of the code before it; emit_code_entries() checks every offset.
namespace routine {
// push ebp; mov ebp,esp (3 bytes), then the call at host::code::exit_path.
constexpr std::uintptr_t exit_path = host::code::exit_path - 3;
// stdcall(CRITICAL_SECTION*, spin): two 4-byte pushes of the arguments, then the 6-byte
// InitializeCriticalSectionAndSpinCount slot call that returns to host::known::renderer_cs_caller.
constexpr std::uintptr_t renderer_lock_create = host::known::renderer_cs_caller - 6 - 8;
// The critical section sites, each with the signature of its import (stdcall): the argument pushes
// (4 bytes each), then the 6-byte slot call that returns to the site's caller address.
constexpr std::uintptr_t cs_enter = host::model::cs_enter_caller - 6 - 4;
constexpr std::uintptr_t cs_try_enter = host::model::cs_try_enter_caller - 6 - 4;
constexpr std::uintptr_t cs_leave = host::model::cs_leave_caller - 6 - 4;
constexpr std::uintptr_t cs_initialize = host::model::cs_initialize_caller - 6 - 4;
constexpr std::uintptr_t cs_delete = host::model::cs_delete_caller - 6 - 4;
constexpr std::uintptr_t cs_initialize_and_spin = host::model::cs_initialize_and_spin_caller - 6 - 8;
// Light critical section sites, fastcall(lock in ECX, work in EDX): push esi; push edi; mov esi,ecx;
// mov edi,edx; push 0 (8 bytes), then the 5-byte call of host::code::light_cs_enter returning to
// the known caller. The release (thiscall on the lock) and the site of the other in-image callers
// sit in the free space after the memory pool sites.
constexpr std::uintptr_t light_cs_site_lead = 8 + 5;
constexpr std::uintptr_t memory_pool_site = host::known::memory_pool_lcs_caller - light_cs_site_lead;
constexpr std::uintptr_t memory_pool_site2 = host::known::memory_pool_lcs_caller2 - light_cs_site_lead;
constexpr std::uintptr_t light_cs_release = host::known::memory_pool_lcs_caller + 0x40;
constexpr std::uintptr_t light_cs_site = host::known::memory_pool_lcs_caller2 + 0x40;
// stdcall(destination, exchange, comparand): the game's other compare-exchanges, through the slot.
constexpr std::uintptr_t game_compare_exchange = host::known::memory_pool_lcs_caller2 + 0x80;
// fastcall(lock in ECX, new place in EDX): enters the lock, moves its record to the new place while
// holding it, and releases it there, as the game does when it relocates an object with a lock.
constexpr std::uintptr_t light_cs_move_site = host::known::memory_pool_lcs_caller2 + 0xA0;
// fastcall(lock in ECX, copy in EDX), one stack argument (cdecl work(copy)) that it removes: enters
// the lock, copies its record while holding it, runs the work and releases the copy.
constexpr std::uintptr_t light_cs_copy_site = host::known::memory_pool_lcs_caller2 + 0xE0;
// The game code's heap call sites, cdecl with the routine's stack arguments: each loads the
// MemoryHeap object into ECX and calls its routine, so every heap call returns into the game's code.
// Placed in free code space behind the three-word routine.
constexpr std::uintptr_t heap_allocate_site = host::code::heap_three_words + 0x100;
constexpr std::uintptr_t heap_free_site = heap_allocate_site + 0x20;
constexpr std::uintptr_t heap_reallocate_site = heap_allocate_site + 0x40;
constexpr std::uintptr_t heap_three_words_site = heap_allocate_site + 0x60;
}  // namespace routine

// Writes every entry and routine; the image must be open for writing.
void emit_code_entries();

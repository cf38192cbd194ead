// Every byte of game code the double writes, in address order. Entries that the plug-in may
// replace by a 5-byte jump are at least 5 bytes long. The C++ bodies live with their facilities;
// this file only encodes how the game reaches them.
#include "code_entries.h"

#include "console.h"
#include "exit_path.h"
#include "hashtables.h"
#include "image.h"
#include "light_critical_section.h"
#include "memory_heap.h"

namespace {

template <class Function>
std::uintptr_t address_of(Function function) {
  return reinterpret_cast<std::uintptr_t>(function);
}

// Light critical section enter, thiscall on the lock (ECX) with one stack argument that the callee
// removes: E9 into the game's body, 5 bytes, which a hook's jump overwrites.
void emit_light_cs_enter() {
  CodeEmitter("light_cs_enter", host::code::light_cs_enter).jmp(address_of(&light_cs::game_light_cs_enter));
}

// Console manager accessor and console print: E9 into the C++ bodies, which have the game's
// conventions, so arguments, result and stack pass straight through.
void emit_console() {
  CodeEmitter("console_print", host::code::console_print).jmp(address_of(&console::print));
  CodeEmitter("console_manager", host::code::console_manager).jmp(address_of(&console::manager));
}

// The exit path: a frame around one 5-byte call of the normal shutdown at host::code::exit_path.
void emit_exit_path() {
  CodeEmitter("exit_path", routine::exit_path)
      .bytes({0x55})        // push ebp
      .bytes({0x89, 0xE5})  // mov ebp,esp
      .org(host::code::exit_path)
      .call(address_of(&exit_path::normal_shutdown))
      .bytes({0x5D})  // pop ebp
      .ret();
}

// A call through one import slot with the import's own stdcall signature: the arguments are
// pushed again from the caller's frame (each push of [esp+4*count] reaches the next one down, as
// every push moves esp by 4), the slot is called, and the site returns popping what it was given.
// The return address the import sees is caller, inside the image.
void emit_slot_site(const char* name, std::uintptr_t start, std::uintptr_t slot, std::uintptr_t caller,
                    std::uint8_t argument_count) {
  CodeEmitter site(name, start);
  for (std::uint8_t i = 0; i < argument_count; ++i)
    site.bytes({0xFF, 0x74, 0x24, static_cast<std::uint8_t>(4 * argument_count)});  // push [esp+4n]
  site.org(caller - 6).call_slot(slot).org(caller).ret(static_cast<std::uint16_t>(4 * argument_count));
}

// The renderer's critical section is made by the call that returns to host::known::renderer_cs_caller;
// the game's six critical section sites each call one slot.
void emit_critical_section_sites() {
  emit_slot_site("renderer_lock_create", routine::renderer_lock_create,
                 host::slot::InitializeCriticalSectionAndSpinCount, host::known::renderer_cs_caller, 2);
  emit_slot_site("cs_enter", routine::cs_enter, host::slot::EnterCriticalSection,
                 host::model::cs_enter_caller, 1);
  emit_slot_site("cs_try_enter", routine::cs_try_enter, host::slot::TryEnterCriticalSection,
                 host::model::cs_try_enter_caller, 1);
  emit_slot_site("cs_leave", routine::cs_leave, host::slot::LeaveCriticalSection,
                 host::model::cs_leave_caller, 1);
  emit_slot_site("cs_initialize", routine::cs_initialize, host::slot::InitializeCriticalSection,
                 host::model::cs_initialize_caller, 1);
  emit_slot_site("cs_delete", routine::cs_delete, host::slot::DeleteCriticalSection,
                 host::model::cs_delete_caller, 1);
  emit_slot_site("cs_initialize_and_spin", routine::cs_initialize_and_spin,
                 host::slot::InitializeCriticalSectionAndSpinCount,
                 host::model::cs_initialize_and_spin_caller, 2);
}

// The game's release, thiscall on the lock: decrement count and, at zero, clear the owner with
// InterlockedCompareExchange(&owner, 0, owner) through its import slot.
void emit_light_cs_release() {
  CodeEmitter("light_cs_release", routine::light_cs_release)
      .bytes({0xFF, 0x49, 0x04})  // dec dword [ecx+4]
      .bytes({0x75, 0x0B})        // jnz done (the 11 bytes below)
      .bytes({0xFF, 0x31})        // push dword [ecx]   comparand: the owner as it stands
      .bytes({0x6A, 0x00})        // push 0             exchange
      .bytes({0x51})              // push ecx           destination: the owner word
      .call_slot(host::slot::InterlockedCompareExchange)
      .ret();  // done:
}

// A light critical section site, fastcall(lock in ECX, work in EDX): enter with the argument the
// game pushes, run the work unless it is null (cdecl, the lock as argument), release. ESI and EDI
// keep the lock and the work across the calls.
void emit_light_cs_site(const char* name, std::uintptr_t start, std::uintptr_t return_address) {
  CodeEmitter site(name, start);
  site.bytes({0x56, 0x57})  // push esi; push edi
      .bytes({0x89, 0xCE})  // mov esi,ecx
      .bytes({0x89, 0xD7})  // mov edi,edx
      .bytes({0x6A, 0x00})  // push 0             the enter's argument, removed by the callee
      .call(host::code::light_cs_enter)
      .org(return_address)
      .bytes({0x85, 0xFF})        // test edi,edi
      .bytes({0x74, 0x06})        // jz over the work call (the 6 bytes below)
      .bytes({0x56})              // push esi
      .bytes({0xFF, 0xD7})        // call edi
      .bytes({0x83, 0xC4, 0x04})  // add esp,4
      .bytes({0x89, 0xF1})        // mov ecx,esi
      .call(routine::light_cs_release)
      .bytes({0x5F, 0x5E})  // pop edi; pop esi
      .ret();
}

// MemoryHeap's routines, this-call on the object (ECX) as a compiler emits them: a frame, the stack
// arguments passed on to the cdecl body with the object first, and a return that removes the
// arguments. Each prologue spans the first 5 bytes with several whole instructions, as real code does.
void emit_memory_heap() {
  CodeEmitter("heap_allocate", host::code::heap_allocate)
      .bytes({0x55})              // push ebp
      .bytes({0x8B, 0xEC})        // mov ebp,esp
      .bytes({0x83, 0xEC, 0x08})  // sub esp,8
      .bytes({0xFF, 0x75, 0x08})  // push dword ptr [ebp+8]: size
      .bytes({0x51})              // push ecx: the object
      .call(address_of(&memory_heap::allocate_body))
      .bytes({0x83, 0xC4, 0x08})  // add esp,8
      .bytes({0x8B, 0xE5})        // mov esp,ebp
      .bytes({0x5D})              // pop ebp
      .ret(host::heap_stack_bytes::allocate);
  CodeEmitter("heap_free", host::code::heap_free)
      .bytes({0x8B, 0xFF})        // mov edi,edi
      .bytes({0x55})              // push ebp
      .bytes({0x8B, 0xEC})        // mov ebp,esp
      .bytes({0xFF, 0x75, 0x08})  // push dword ptr [ebp+8]: block
      .bytes({0x51})              // push ecx
      .call(address_of(&memory_heap::free_body))
      .bytes({0x83, 0xC4, 0x08})  // add esp,8
      .bytes({0x5D})              // pop ebp
      .ret(host::heap_stack_bytes::free);
  CodeEmitter("heap_reallocate", host::code::heap_reallocate)
      .bytes({0x55})              // push ebp
      .bytes({0x8B, 0xEC})        // mov ebp,esp
      .bytes({0x53})              // push ebx
      .bytes({0x56})              // push esi
      .bytes({0x57})              // push edi
      .bytes({0xFF, 0x75, 0x0C})  // push dword ptr [ebp+12]: size
      .bytes({0xFF, 0x75, 0x08})  // push dword ptr [ebp+8]: block
      .bytes({0x51})              // push ecx
      .call(address_of(&memory_heap::reallocate_body))
      .bytes({0x83, 0xC4, 0x0C})  // add esp,12
      .bytes({0x5F, 0x5E, 0x5B})  // pop edi; pop esi; pop ebx
      .bytes({0x5D})              // pop ebp
      .ret(host::heap_stack_bytes::reallocate);
  CodeEmitter("heap_three_words", host::code::heap_three_words)
      .bytes({0x55})              // push ebp
      .bytes({0x8B, 0xEC})        // mov ebp,esp
      .bytes({0xFF, 0x75, 0x10})  // push dword ptr [ebp+16]
      .bytes({0xFF, 0x75, 0x0C})  // push dword ptr [ebp+12]
      .bytes({0xFF, 0x75, 0x08})  // push dword ptr [ebp+8]
      .bytes({0x51})              // push ecx
      .call(address_of(&memory_heap::three_words_body))
      .bytes({0x83, 0xC4, 0x10})  // add esp,16
      .bytes({0x5D})              // pop ebp
      .ret(host::heap_stack_bytes::three_words);
}

// The heap call sites: mov ecx,object; the arguments pushed again (each push moves ESP by 4, so the
// next argument is again at [esp+4*n]); call the routine, which removes them; ret.
void emit_heap_sites() {
  const std::uint32_t object = host::data::memory_heap;
  CodeEmitter("heap_allocate_site", routine::heap_allocate_site)
      .mov_ecx(object)
      .bytes({0xFF, 0x74, 0x24, 0x04})  // push dword ptr [esp+4]: size
      .call(host::code::heap_allocate)
      .ret();
  CodeEmitter("heap_free_site", routine::heap_free_site)
      .mov_ecx(object)
      .bytes({0xFF, 0x74, 0x24, 0x04})  // push dword ptr [esp+4]: block
      .call(host::code::heap_free)
      .ret();
  CodeEmitter("heap_reallocate_site", routine::heap_reallocate_site)
      .mov_ecx(object)
      .bytes({0xFF, 0x74, 0x24, 0x08})  // push dword ptr [esp+8]: size
      .bytes({0xFF, 0x74, 0x24, 0x08})  // push dword ptr [esp+8]: block
      .call(host::code::heap_reallocate)
      .ret();
  CodeEmitter("heap_three_words_site", routine::heap_three_words_site)
      .mov_ecx(object)
      .bytes({0xFF, 0x74, 0x24, 0x0C})  // push dword ptr [esp+12]: c
      .bytes({0xFF, 0x74, 0x24, 0x0C})  // push dword ptr [esp+12]: b
      .bytes({0xFF, 0x74, 0x24, 0x0C})  // push dword ptr [esp+12]: a
      .call(host::code::heap_three_words)
      .ret();
}

// A compare-exchange of the game's that is no lock release: the three arguments passed on to the
// slot's function, which pops them; this routine pops its own.
void emit_game_compare_exchange() {
  CodeEmitter("game_compare_exchange", routine::game_compare_exchange)
      .bytes({0xFF, 0x74, 0x24, 0x0C})  // push dword [esp+12]   comparand
      .bytes({0xFF, 0x74, 0x24, 0x0C})  // push dword [esp+12]   exchange
      .bytes({0xFF, 0x74, 0x24, 0x0C})  // push dword [esp+12]   destination
      .call_slot(host::slot::InterlockedCompareExchange)
      .ret(12);
}

// The lock in ESI entered, then both words of its record copied to the place in EDI (fastcall
// arguments kept in ESI and EDI across the calls).
CodeEmitter& enter_and_copy(CodeEmitter& site) {
  return site
      .bytes({0x56, 0x57})  // push esi; push edi
      .bytes({0x89, 0xCE})  // mov esi,ecx
      .bytes({0x89, 0xD7})  // mov edi,edx
      .bytes({0x6A, 0x00})  // push 0             the enter's argument, removed by the callee
      .call(host::code::light_cs_enter)
      .bytes({0x8B, 0x06})         // mov eax,[esi]     owner
      .bytes({0x89, 0x07})         // mov [edi],eax
      .bytes({0x8B, 0x46, 0x04})   // mov eax,[esi+4]   count
      .bytes({0x89, 0x47, 0x04});  // mov [edi+4],eax
}

// Enter at the old place, copy both words of the record to the new place, release at the new place.
void emit_light_cs_move_site() {
  CodeEmitter site("light_cs_move_site", routine::light_cs_move_site);
  enter_and_copy(site)
      .bytes({0x89, 0xF9})  // mov ecx,edi
      .call(routine::light_cs_release)
      .bytes({0x5F, 0x5E})  // pop edi; pop esi
      .ret();
}

// Enter at the old place, copy both words of the record, run the work on the copy, release the copy.
void emit_light_cs_copy_site() {
  CodeEmitter site("light_cs_copy_site", routine::light_cs_copy_site);
  enter_and_copy(site)
      .bytes({0x57})                    // push edi
      .bytes({0xFF, 0x54, 0x24, 0x10})  // call [esp+16]     the work, above the saved registers
      .bytes({0x83, 0xC4, 0x04})        // add esp,4
      .bytes({0x89, 0xF9})              // mov ecx,edi
      .call(routine::light_cs_release)
      .bytes({0x5F, 0x5E})  // pop edi; pop esi
      .ret(4);
}

void emit_light_cs_sites() {
  emit_light_cs_site("memory_pool_site", routine::memory_pool_site, host::known::memory_pool_lcs_caller);
  emit_light_cs_site("memory_pool_site2", routine::memory_pool_site2, host::known::memory_pool_lcs_caller2);
  emit_light_cs_site("light_cs_site", routine::light_cs_site,
                     routine::light_cs_site + routine::light_cs_site_lead);
  emit_light_cs_release();
  emit_game_compare_exchange();
  emit_light_cs_move_site();
  emit_light_cs_copy_site();
}

}  // namespace

void emit_code_entries() {
  emit_light_cs_enter();
  emit_console();
  emit_exit_path();
  emit_critical_section_sites();
  emit_light_cs_sites();
  emit_memory_heap();
  emit_heap_sites();
  hashtables::lay_out();
}

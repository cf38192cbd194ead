// The one place that names the game runtime 1.7.0.3 and its script extender: import slots,
// code entries, data cells and the records exchanged with the loader. Plain data only; the
// game double includes it too, so both sides agree on every address.
#pragma once

#include <cstdarg>
#include <cstdint>

// The native build of the pure logic (tests/native) reads only the addresses, not the layouts.
#ifndef VORLANE_NATIVE_PURE_LOGIC
#define VORLANE_LAYOUT_CHECK(condition, text) static_assert(condition, text)
#else
#define VORLANE_LAYOUT_CHECK(condition, text) static_assert(true, text)
#endif

VORLANE_LAYOUT_CHECK(sizeof(void*) == 4, "Vorlane is a 32-bit plug-in");

namespace host {

constexpr std::uint32_t runtime_version = 0x01070030;  // runtime 1.7.0.3

// Import address table cells of the game executable (each holds a function pointer).
namespace slot {
constexpr std::uintptr_t DirectInput8Create = 0xd9b02c;
constexpr std::uintptr_t InterlockedCompareExchange = 0xd9b06c;
constexpr std::uintptr_t GetTickCount = 0xd9b090;
constexpr std::uintptr_t InitializeCriticalSection = 0xd9b094;
constexpr std::uintptr_t DeleteCriticalSection = 0xd9b098;
constexpr std::uintptr_t EnterCriticalSection = 0xd9b09c;
constexpr std::uintptr_t LeaveCriticalSection = 0xd9b0a0;
constexpr std::uintptr_t TryEnterCriticalSection = 0xd9b108;
constexpr std::uintptr_t InitializeCriticalSectionAndSpinCount = 0xd9b1ac;
}  // namespace slot

// Game code entries: replaced by a jump, or called where noted.
namespace code {
constexpr std::uintptr_t light_cs_enter = 0x409a80;
constexpr std::uintptr_t hashtable_index_int = 0x4589e0;
constexpr std::uintptr_t hashtable_index_string = 0x553fa0;
constexpr std::uintptr_t exit_path = 0x6eed57;
constexpr std::uintptr_t heap_allocate = 0x86b930;  // also called
constexpr std::uintptr_t heap_free = 0x86ba60;      // also called
constexpr std::uintptr_t heap_reallocate = 0x86bae0;
constexpr std::uintptr_t heap_three_words = 0x86bf10;  // made to return at once
constexpr std::uintptr_t console_manager = 0x62b5d0;   // called
constexpr std::uintptr_t console_print = 0x62b190;     // called
}  // namespace code

// Stack bytes the game's heap routines remove on return (this-call: the callee cleans).
namespace heap_stack_bytes {
constexpr std::uint32_t allocate = 4;    // size
constexpr std::uint32_t free = 4;        // pointer
constexpr std::uint32_t reallocate = 8;  // pointer, new size
constexpr std::uint32_t three_words = 12;
}  // namespace heap_stack_bytes

// MemoryHeap's routines as the game calls them: this-call on the object at data::memory_heap.
using HeapAllocateFn = void*(__attribute__((thiscall)) *)(void* heap, std::uint32_t size);
using HeapFreeFn = void(__attribute__((thiscall)) *)(void* heap, void* block);
using HeapReallocateFn = void*(__attribute__((thiscall)) *)(void* heap, void* block, std::uint32_t size);
using HeapThreeWordsFn = void(__attribute__((thiscall)) *)(void* heap, std::uint32_t, std::uint32_t,
                                                           std::uint32_t);

// Game data cells.
namespace data {
constexpr std::uintptr_t frame_time = 0x1090ba4;   // float, milliseconds of game time this frame
constexpr std::uintptr_t renderer = 0x108f048;     // pointer
constexpr std::uintptr_t memory_heap = 0x1090a78;  // the MemoryHeap object
}  // namespace data

// Offsets inside game objects.
namespace layout {
constexpr std::uintptr_t renderer_critical_section = 0x180;  // Renderer+0x180, a CRITICAL_SECTION
}  // namespace layout

// The executable's image as loaded, and the gaps at the ends of its sections (bounds included).
constexpr std::uintptr_t image_first = 0x401000;
constexpr std::uintptr_t image_last = 0x117d200;
struct AddressRange {
  std::uintptr_t first, last;
};
constexpr AddressRange image_gaps[] = {
    {0xd9a601, 0xd9afff}, {0xf45801, 0xf45fff}, {0x117b79d, 0x117bfff}, {0x117c401, 0x117cfff}};
// The code section: from the image's start up to the first gap.
constexpr std::uintptr_t code_last = 0xd9a600;

// Addresses named by the default override list.
namespace known {
constexpr std::uintptr_t renderer_cs_caller = 0x828509;  // return address of the call creating Renderer+0x180
constexpr std::uintptr_t memory_pool_lcs_caller = 0x86D7EA;   // return address of a light CS enter
constexpr std::uintptr_t memory_pool_lcs_caller2 = 0x86D94C;  // the same, second caller
constexpr std::uintptr_t garbage_collector_lcs = 0x1079FE0;   // a light critical section object
}  // namespace known

// Game code and data that the game double lays out where the game has its own, so that every lock
// call reaches the plug-in from inside the image and overrides have real addresses to name. The
// plug-in itself relies on none of them.
namespace model {
// Return addresses of the game's calls through each critical section import slot.
constexpr std::uintptr_t cs_enter_caller = 0x40b00a;
constexpr std::uintptr_t cs_try_enter_caller = 0x40b02a;
constexpr std::uintptr_t cs_leave_caller = 0x40b04a;
constexpr std::uintptr_t cs_initialize_caller = 0x40b06a;
constexpr std::uintptr_t cs_delete_caller = 0x40b08a;
constexpr std::uintptr_t cs_initialize_and_spin_caller = 0x40b0ae;
// Critical sections the game makes with the system's functions before it loads its plug-ins.
constexpr std::uintptr_t early_lock_spin_1000 = 0x10a0000;
constexpr std::uintptr_t early_lock_spin_1500 = 0x10a0020;
constexpr std::uintptr_t early_lock_spin_4001 = 0x10a0040;
// Call instructions (E8 rel32) of the game's that a player can name for the call profiler, and
// the game functions they call.
constexpr std::uintptr_t timed_work_call = 0x40c110;      // returns to 0x40c115
constexpr std::uintptr_t timed_work = 0x40c180;           // fastcall(ECX = microseconds): busy that long
constexpr std::uintptr_t register_probe_call = 0x40c210;  // returns to 0x40c215
constexpr std::uintptr_t register_probe = 0x40c280;       // reads ECX, EDX, last-error; sets EAX, EDX, ST0
constexpr std::uintptr_t unwinding_call =
    0x40c420;                                      // inside a frame with an SEH handler; returns to 0x40c425
constexpr std::uintptr_t raising_work = 0x40c480;  // fastcall(ECX = raise): raises an exception, or busy
constexpr std::uintptr_t recursive_work = 0x40c500;  // fastcall(ECX = depth): calls itself depth times
constexpr std::uintptr_t recursive_call = 0x40c505;  // the call inside recursive_work, to itself
// cdecl(raise): calls the unwinding call's routine from a frame 128 bytes deeper, locals zeroed.
constexpr std::uintptr_t deeper_unwinding_caller = 0x40c3c0;
// Routines at 16-byte boundaries after int3 padding, with an E8 byte inside an instruction: in
// B8 E8 34 12 7F C3 (mov eax,imm32; ret) it would call far outside the image, in
// B8 E8 10 00 00 00 C0 C3 (mov eax,imm32; add al,al; ret) inside the code. The third routine's
// call at 0x40c627 is one, after two other instructions.
constexpr std::uintptr_t mov_then_ret = 0x40c600;             // its E8 at 0x40c601
constexpr std::uintptr_t mov_add_then_ret = 0x40c610;         // its E8 at 0x40c611
constexpr std::uintptr_t call_after_instructions = 0x40c627;  // in the routine at 0x40c620
// A routine at 0x40c640 whose mov dword [0100CCCCh],-24 (C7 05 CC CC 00 01 E8 FF FF FF) puts CC CC
// before the 16-byte boundary 0x40c660: read from there, 00 01 is one instruction and the E8 at
// 0x40c662 a call; FF 15 (a call through an import slot) and a real call at 0x40c66c follow.
constexpr std::uintptr_t padding_inside_mov = 0x40c662;
constexpr std::uintptr_t call_after_padding_inside_mov = 0x40c66c;
// A routine at 0x40c6d0 that jumps through a table of its case addresses, which the decoder cannot
// read as instructions (F0 C6 40 00, the case at 0x40c6f0); a case after the table holds
// B8 E8 FF FF FF FF D1 (mov eax,-24; call ecx), an E8 at 0x40c6e5 inside the mov.
constexpr std::uintptr_t e8_after_jump_table = 0x40c6e5;
// Routines as a compiler lays them out that puts int3 only before the first: one long run of it
// from 0x470000, with pages of zeros below, then routines whose code is filled with nop (90) up to
// the next 16-byte boundary. Each call follows other instructions of its routine.
constexpr std::uintptr_t call_after_long_padding = 0x470046;  // in the routine at 0x470040
constexpr std::uintptr_t call_after_nop_fill = 0x470057;      // in the routine at 0x470050
// Call sites that each call a routine returning at once: E8 rel32, C3, every 8 bytes.
constexpr std::uintptr_t many_calls_first = 0x40d000;
constexpr int many_calls = 256;
constexpr std::uintptr_t many_calls_target = 0x40cff0;
}  // namespace model

// The game's light critical section: two 32-bit words, owner (0 while free) and count (recursion
// depth). The enter at code::light_cs_enter is this-call on the record with one stack argument,
// which it removes; the game's release decrements count and at 0 clears owner with
// InterlockedCompareExchange(&owner, 0, owner) through slot::InterlockedCompareExchange.
struct LightCriticalSection {
  volatile std::uint32_t owner;  // 0
  volatile std::int32_t count;   // 4
};
static_assert(sizeof(LightCriticalSection) == 8, "the game's light critical section is two words");

// The game's chained hashtables, both kinds (integer and string keys) alike. The bucket index
// routines at code::hashtable_index_int and code::hashtable_index_string are this-call on the
// table with the key as the one stack argument, which the callee removes; they return the bucket.
struct HashtableEntry {
  HashtableEntry* next;  // 0: next entry of the same bucket, 0 at the end
  std::uint32_t key;     // 4: the integer itself, or the address of a zero-terminated string
};
struct HashtableObject {
  std::uint32_t first_word;   // 0
  std::int32_t bucket_count;  // 4: hashtable_resizing while Vorlane resizes the table
  HashtableEntry** buckets;   // 8: bucket_count heads, 0 for an empty bucket (MemoryHeap memory)
  std::uint32_t entry_count;  // 12
};
VORLANE_LAYOUT_CHECK(sizeof(HashtableObject) == 16, "hashtable object layout");
constexpr std::int32_t hashtable_resizing = -1;
constexpr std::uint32_t hashtable_index_stack_bytes = 4;  // the key
using HashtableIndexFn = std::uint32_t(__attribute__((thiscall)) *)(HashtableObject* table,
                                                                    std::uint32_t key);

// The game double's hashtable code and initial sizes; the plug-in relies on none of them.
namespace model {
// cdecl(table, key) -> bucket: loads the table into ECX and calls the kind's index routine.
constexpr std::uintptr_t hashtable_index_int_site = 0x458a40;
constexpr std::uintptr_t hashtable_index_string_site = 0x458a60;
// B8 imm32 C3 (mov eax,size; ret): the integer tables' initial size lives in the code at +1.
constexpr std::uintptr_t hashtable_int_size_routine = 0x458a80;
constexpr std::uintptr_t hashtable_int_size = hashtable_int_size_routine + 1;
// A data cell with the string tables' initial size.
constexpr std::uintptr_t hashtable_string_size = 0x10a1000;
}  // namespace model

// Console manager accessor: cdecl, one 32-bit argument (0: only ask, 1: get for printing).
using ConsoleManagerFn = void*(__cdecl*)(std::uint32_t);
// Console print: this-call on the console object, a format and its argument list.
using ConsolePrintFn = void(__attribute__((thiscall)) *)(void* console, const char* format, va_list args);

// Script extender records. Function fields are cdecl, as the loader declares them.
struct FoseInterface {
  std::uint32_t fose_version;                         // 0
  std::uint32_t runtime_version;                      // 4
  std::uint32_t editor_version;                       // 8 (not read)
  std::uint32_t is_editor;                            // 12
  std::uint32_t reserved16;                           // 16 (not read)
  std::uint32_t reserved20;                           // 20 (not read)
  void*(__cdecl* query_interface)(std::uint32_t id);  // 24
  std::uint32_t(__cdecl* get_plugin_handle)();        // 28
};
VORLANE_LAYOUT_CHECK(sizeof(FoseInterface) == 32, "interface record layout");

struct PluginInfo {
  std::uint32_t info_version;  // always 1
  const char* name;
  std::uint32_t version;
};
VORLANE_LAYOUT_CHECK(sizeof(PluginInfo) == 12, "plug-in info layout");

constexpr std::uint32_t console_interface_id = 0;
struct ConsoleInterface {
  std::uint32_t version;
  void(__cdecl* run_script_line)(const char* line);  // 4
};

}  // namespace host

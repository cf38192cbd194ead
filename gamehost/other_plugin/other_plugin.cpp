// Another script extender plug-in, as players run beside Vorlane: it answers the two entries and,
// at load, redirects the sites its option file names (one word a line, in <its name>.txt beside it):
//   heap            E9 at the three MemoryHeap entries, to wrappers that count and call the game's
//   heap-hotpatch   the same in the hot-patch form: E9 in the 5 bytes before each entry, EB F9 at it
//   hashtable       E9 at the integer bucket index, to its own index routine (counts its calls)
//   light-cs-enter  E9 at the light critical section enter, to a wrapper that counts and calls the game's
//   EnterCriticalSection, LeaveCriticalSection, TryEnterCriticalSection, InitializeCriticalSection,
//   InitializeCriticalSectionAndSpinCount, DeleteCriticalSection, DirectInput8Create, GetTickCount
//                   the import slot, to a wrapper that counts and calls the value it found
// A site that already starts with E9 (a plug-in loaded earlier) is chained: its trampoline is that
// jump. Otherwise it knows the game's prologues, as a plug-in written for one game build does.
// other_plugin_counts, an export of the model's own, lets the double record what it counted.
#include <windows.h>

#include <unknwn.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/host.h"

namespace {

HMODULE own_module = nullptr;

enum Counter {
  allocate_calls,
  free_calls,
  reallocate_calls,
  index_calls,
  enter_calls,
  leave_calls,
  create_calls,
  lcs_enter_calls,
  try_enter_calls,
  initialize_calls,
  initialize_and_spin_calls,
  delete_calls,
  tick_count_calls,
  counter_count
};
const char* const counter_names[] = {"heap_allocate",
                                     "heap_free",
                                     "heap_reallocate",
                                     "hashtable_index",
                                     "EnterCriticalSection",
                                     "LeaveCriticalSection",
                                     "DirectInput8Create",
                                     "light_cs_enter",
                                     "TryEnterCriticalSection",
                                     "InitializeCriticalSection",
                                     "InitializeCriticalSectionAndSpinCount",
                                     "DeleteCriticalSection",
                                     "GetTickCount"};
std::atomic<long> counters[counter_count];

void count(Counter counter) {
  counters[counter].fetch_add(1, std::memory_order_relaxed);
}

void write_bytes(std::uintptr_t address, const void* bytes, std::size_t length) {
  DWORD previous = 0;
  VirtualProtect(reinterpret_cast<void*>(address), length, PAGE_EXECUTE_READWRITE, &previous);
  std::memcpy(reinterpret_cast<void*>(address), bytes, length);
  // Result ignored on purpose: the bytes are written; a page left writable does no harm here.
  VirtualProtect(reinterpret_cast<void*>(address), length, previous, &previous);
}

void put_rel32(std::uint8_t* out, std::uint8_t opcode, std::uintptr_t at, std::uintptr_t target) {
  out[0] = opcode;
  const std::uint32_t displacement = target - (at + 5);
  std::memcpy(out + 1, &displacement, 4);
}

void write_jump(std::uintptr_t at, std::uintptr_t target) {
  std::uint8_t jump[5];
  put_rel32(jump, 0xE9, at, target);
  write_bytes(at, jump, sizeof jump);
}

std::uint8_t* trampolines = nullptr;
int trampolines_used = 0;

// The game's code at entry, whole instructions over copied bytes, then a jump back behind them; or,
// when entry already starts with a jump, that jump moved.
std::uintptr_t trampoline(std::uintptr_t entry, std::size_t copied) {
  if (!trampolines)
    trampolines = static_cast<std::uint8_t*>(
        VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
  std::uint8_t* out = trampolines + 32 * trampolines_used++;
  const auto* code = reinterpret_cast<const std::uint8_t*>(entry);
  const auto at = reinterpret_cast<std::uintptr_t>(out);
  if (code[0] == 0xE9) {
    std::int32_t displacement;
    std::memcpy(&displacement, code + 1, 4);
    put_rel32(out, 0xE9, at, entry + 5 + displacement);
  } else {
    std::memcpy(out, code, copied);
    put_rel32(out + copied, 0xE9, at + copied, entry + copied);
  }
  return at;
}

host::HeapAllocateFn game_allocate = nullptr;
host::HeapFreeFn game_free = nullptr;
host::HeapReallocateFn game_reallocate = nullptr;

void* __attribute__((thiscall)) counted_allocate(void* heap, std::uint32_t size) {
  count(allocate_calls);
  return game_allocate(heap, size);
}
void __attribute__((thiscall)) counted_free(void* heap, void* block) {
  count(free_calls);
  game_free(heap, block);
}
void* __attribute__((thiscall)) counted_reallocate(void* heap, void* block, std::uint32_t size) {
  count(reallocate_calls);
  return game_reallocate(heap, block, size);
}

// The game's prologues: bytes of whole instructions covering a 5-byte jump, and covering the 2
// bytes of EB F9.
struct HeapEntry {
  std::uintptr_t address;
  std::size_t long_form, hot_patch;
  std::uintptr_t wrapper;
};

void hook_heap(bool hot_patch) {
  const HeapEntry entries[] = {
      {host::code::heap_allocate, 6, 3, reinterpret_cast<std::uintptr_t>(&counted_allocate)},
      {host::code::heap_free, 5, 2, reinterpret_cast<std::uintptr_t>(&counted_free)},
      {host::code::heap_reallocate, 5, 3, reinterpret_cast<std::uintptr_t>(&counted_reallocate)},
  };
  std::uintptr_t originals[3];
  for (int i = 0; i < 3; ++i)
    originals[i] = trampoline(entries[i].address, hot_patch ? entries[i].hot_patch : entries[i].long_form);
  game_allocate = reinterpret_cast<host::HeapAllocateFn>(originals[0]);
  game_free = reinterpret_cast<host::HeapFreeFn>(originals[1]);
  game_reallocate = reinterpret_cast<host::HeapReallocateFn>(originals[2]);
  for (const HeapEntry& entry : entries) {
    if (!hot_patch) {
      write_jump(entry.address, entry.wrapper);
      continue;
    }
    write_jump(entry.address - 5, entry.wrapper);
    const std::uint8_t short_jump[] = {0xEB, 0xF9};  // EB rel8: back to entry - 5
    write_bytes(entry.address, short_jump, sizeof short_jump);
  }
}

std::uint32_t __attribute__((thiscall)) own_integer_index(host::HashtableObject* table, std::uint32_t key) {
  count(index_calls);
  return key % static_cast<std::uint32_t>(table->bucket_count);
}

using LightCsEnterFn = void(__attribute__((thiscall)) *)(void* lock, std::uint32_t argument);
LightCsEnterFn game_light_cs_enter = nullptr;
void __attribute__((thiscall)) counted_light_cs_enter(void* lock, std::uint32_t argument) {
  count(lcs_enter_calls);
  game_light_cs_enter(lock, argument);
}

using CsFn = void(WINAPI*)(CRITICAL_SECTION*);
CsFn found_enter = nullptr, found_leave = nullptr;
void WINAPI counted_enter(CRITICAL_SECTION* cs) {
  count(enter_calls);
  found_enter(cs);
}
void WINAPI counted_leave(CRITICAL_SECTION* cs) {
  count(leave_calls);
  found_leave(cs);
}
using CsResultFn = BOOL(WINAPI*)(CRITICAL_SECTION*);
using CsSpinFn = BOOL(WINAPI*)(CRITICAL_SECTION*, DWORD);
CsResultFn found_try_enter = nullptr;
CsFn found_initialize = nullptr, found_delete = nullptr;
CsSpinFn found_initialize_and_spin = nullptr;
BOOL WINAPI counted_try_enter(CRITICAL_SECTION* cs) {
  count(try_enter_calls);
  return found_try_enter(cs);
}
void WINAPI counted_initialize(CRITICAL_SECTION* cs) {
  count(initialize_calls);
  found_initialize(cs);
}
BOOL WINAPI counted_initialize_and_spin(CRITICAL_SECTION* cs, DWORD spin) {
  count(initialize_and_spin_calls);
  return found_initialize_and_spin(cs, spin);
}
void WINAPI counted_delete(CRITICAL_SECTION* cs) {
  count(delete_calls);
  found_delete(cs);
}
using TickCountFn = DWORD(WINAPI*)();
TickCountFn found_tick_count = nullptr;
DWORD WINAPI counted_tick_count() {
  count(tick_count_calls);
  return found_tick_count();
}
using CreateFn = HRESULT(WINAPI*)(HINSTANCE, DWORD, REFIID, LPVOID*, LPUNKNOWN);
CreateFn found_create = nullptr;
HRESULT WINAPI counted_create(HINSTANCE instance, DWORD version, REFIID id, LPVOID* out, LPUNKNOWN outer) {
  count(create_calls);
  return found_create(instance, version, id, out, outer);
}

template <class Function>
void hook_slot(std::uintptr_t slot, Function& found, Function wrapper) {
  found = *reinterpret_cast<Function*>(slot);
  const auto value = reinterpret_cast<std::uintptr_t>(wrapper);
  write_bytes(slot, &value, sizeof value);
}

void install(const std::string& site) {
  if (site == "heap" || site == "heap-hotpatch") hook_heap(site == "heap-hotpatch");
  if (site == "hashtable")
    write_jump(host::code::hashtable_index_int, reinterpret_cast<std::uintptr_t>(&own_integer_index));
  if (site == "light-cs-enter") {
    // The game's enter starts with its own jump to the body: the trampoline is that jump, moved.
    game_light_cs_enter = reinterpret_cast<LightCsEnterFn>(trampoline(host::code::light_cs_enter, 5));
    write_jump(host::code::light_cs_enter, reinterpret_cast<std::uintptr_t>(&counted_light_cs_enter));
  }
  if (site == "EnterCriticalSection")
    hook_slot(host::slot::EnterCriticalSection, found_enter, &counted_enter);
  if (site == "LeaveCriticalSection")
    hook_slot(host::slot::LeaveCriticalSection, found_leave, &counted_leave);
  if (site == "TryEnterCriticalSection")
    hook_slot(host::slot::TryEnterCriticalSection, found_try_enter, &counted_try_enter);
  if (site == "InitializeCriticalSection")
    hook_slot(host::slot::InitializeCriticalSection, found_initialize, &counted_initialize);
  if (site == "InitializeCriticalSectionAndSpinCount")
    hook_slot(host::slot::InitializeCriticalSectionAndSpinCount, found_initialize_and_spin,
              &counted_initialize_and_spin);
  if (site == "DeleteCriticalSection")
    hook_slot(host::slot::DeleteCriticalSection, found_delete, &counted_delete);
  if (site == "GetTickCount") hook_slot(host::slot::GetTickCount, found_tick_count, &counted_tick_count);
  if (site == "DirectInput8Create") hook_slot(host::slot::DirectInput8Create, found_create, &counted_create);
}

void install_from_option_file() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(own_module, path, sizeof path);
  if (length < 4 || length >= sizeof path) return;
  std::strcpy(path + length - 4, ".txt");
  std::FILE* file = std::fopen(path, "r");
  if (!file) return;
  char line[128];
  while (std::fgets(line, sizeof line, file)) {
    std::string site(line);
    while (!site.empty() && (site.back() == '\n' || site.back() == '\r' || site.back() == ' '))
      site.pop_back();
    install(site);
  }
  std::fclose(file);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) own_module = instance;
  return TRUE;
}

extern "C" __declspec(dllexport) bool FOSEPlugin_Query(const host::FoseInterface* fose,
                                                       host::PluginInfo* info) {
  info->info_version = 1;
  info->name = "OtherPlugin";
  info->version = 1;
  return !fose->is_editor;
}

extern "C" __declspec(dllexport) bool FOSEPlugin_Load(const host::FoseInterface*) {
  install_from_option_file();
  return true;
}

// "heap_allocate 12 heap_free 3 ...": every counter, for the double's record.
extern "C" __declspec(dllexport) void other_plugin_counts(char* out, std::size_t size) {
  std::string text;
  for (int i = 0; i < counter_count; ++i)
    text += std::string(i ? " " : "") + counter_names[i] + " " +
            std::to_string(counters[i].load(std::memory_order_relaxed));
  std::snprintf(out, size, "%s", text.c_str());
}

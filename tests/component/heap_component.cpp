// A component library of the test suite's own, in place of a player's BorlndMM.dll or debugMM.dll:
// the three exports with the caller-cleans convention, served by a private Win32 heap. It counts
// its calls and the smallest size each allocating export was asked for, and writes them to
// "component_calls.txt" in the current folder when the process ends.
#include <windows.h>

#include <climits>
#include <cstdint>
#include <cstdio>

namespace {

HANDLE own_heap = nullptr;
volatile LONG get_calls = 0, free_calls = 0, realloc_calls = 0;
volatile LONG smallest_get = LONG_MAX, smallest_realloc = LONG_MAX;

void lower_to(volatile LONG& smallest, std::uint32_t size) {
  const LONG value = size > LONG_MAX ? LONG_MAX : static_cast<LONG>(size);
  for (LONG seen = smallest; value < seen; seen = smallest)
    if (InterlockedCompareExchange(&smallest, value, seen) == seen) return;
}

HANDLE heap() {
  if (!own_heap) own_heap = HeapCreate(0, 0, 0);
  return own_heap;
}

}  // namespace

extern "C" __declspec(dllexport) void* GetMemory(std::uint32_t size) {
  InterlockedIncrement(&get_calls);
  lower_to(smallest_get, size);
  return HeapAlloc(heap(), 0, size);
}

extern "C" __declspec(dllexport) void FreeMemory(void* block) {
  InterlockedIncrement(&free_calls);
  // Result ignored on purpose: a bad block shows as a crash of the test's game run.
  HeapFree(heap(), 0, block);
}

#ifndef HEAP_COMPONENT_WITHOUT_REALLOC
extern "C" __declspec(dllexport) void* ReallocMemory(void* block, std::uint32_t size) {
  InterlockedIncrement(&realloc_calls);
  lower_to(smallest_realloc, size);
  return HeapReAlloc(heap(), 0, block, size);
}
#endif

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, void*) {
  if (reason == DLL_PROCESS_ATTACH) heap();
  if (reason == DLL_PROCESS_DETACH) {
    if (std::FILE* out = std::fopen("component_calls.txt", "w")) {
      std::fprintf(out,
                   "GetMemory %ld FreeMemory %ld ReallocMemory %ld smallest_get %ld smallest_realloc %ld\n",
                   get_calls, free_calls, realloc_calls, smallest_get, smallest_realloc);
      std::fclose(out);
    }
  }
  return TRUE;
}

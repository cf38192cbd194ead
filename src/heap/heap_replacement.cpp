// Choosing the allocator: the mode's message, the allocator's set-up, the component libraries of
// modes 1 and 4, and then the hooks. Before any hook is written the game's own routines get their
// trampolines, and from then on they receive every block the plug-in did not hand out.
#include <windows.h>

#include <shlwapi.h>

#include <cstring>

#include "config/settings.h"
#include "heap/game_heap.h"
#include "heap/heap_backend.h"
#include "heap/heap_hooks.h"
#include "heap/simple_heap1.h"
#include "heap/tagged_heap.h"
#include "heap/thread_heap2.h"
#include "log/messages.h"
#include "patch/site_guard.h"

namespace {

constexpr std::uint32_t module_path_chars = 3936;

// Loads the library and takes its three exports; logs and returns false when it cannot.
bool load_component(const char* name, HeapBackend& loaded) {
  char path[component_path_chars];
  if (!find_component_dll(name, path)) {
    log_message("Failed to find %s", path);
    return false;
  }
  HMODULE library = LoadLibraryA(path);
  if (!library) {
    log_message("Failed to load %s", name);
    return false;
  }
  loaded.GetMemory = reinterpret_cast<decltype(loaded.GetMemory)>(GetProcAddress(library, "GetMemory"));
  loaded.FreeMemory = reinterpret_cast<decltype(loaded.FreeMemory)>(GetProcAddress(library, "FreeMemory"));
  loaded.ReallocMemory =
      reinterpret_cast<decltype(loaded.ReallocMemory)>(GetProcAddress(library, "ReallocMemory"));
  if (!loaded.GetMemory || !loaded.FreeMemory || !loaded.ReallocMemory) {
    log_message("Invalid %s ?", name);
    return false;
  }
  return true;
}

// An allocator without a region of its own: its blocks are tagged, every other block is the game's.
void use_tagged(const HeapBackend& allocator) {
  tagged_heap::use(allocator, game_heap::backend());
  heap_backend = tagged_heap::backend();
}

}  // namespace

bool find_component_dll(const char* name, char* path) {
  path[0] = '\0';
  const DWORD length = GetModuleFileNameA(GetModuleHandleA(nullptr), path, module_path_chars);
  if (length == 0 || length >= module_path_chars) {
    std::strcpy(path, name);
    return false;
  }
  char* last_backslash = std::strrchr(path, '\\');
  if (!last_backslash) return false;
  last_backslash[1] = '\0';
  std::strcat(path, "Data\\fose\\plugins\\ComponentDLLs\\");
  const bool found = PathFileExistsA(path);
  std::strcat(path, name);
  return found;
}

bool install_heap_replacement() {
  heap_backend = c_runtime_heap();
  const std::int32_t mode = settings::heap.iHeapAlgorithm;
  switch (mode) {
    case 0:
      log_message("MemoryHeap Optimization Mode 0: Not optimizing MemoryHeap");
      return true;
    case 1:
      log_message(
          "MemoryHeap Optimization Mode 1: attempting to replace the Oblivion heap manager with FastMM4 / "
          "BorlndMM.dll");
      break;
    case 2:
      log_message(
          "MemoryHeap Optimization Mode 2: attempting to replace the Oblivion heap manager with libc "
          "malloc/free");
      break;
    case 3:
      log_message(
          "MemoryHeap Optimization Mode 3: attempting to replace the Oblivion heap manager with my "
          "SimpleHeap1");
      break;
    case 4:
      log_message(
          "MemoryHeap Optimization Mode 4: attempting to replace the Oblivion heap manager with FastMM4 "
          "debug / "
          "debug.dll");
      break;
    case 5:
      log_message(
          "MemoryHeap Optimization Mode 5: attempting to completely replace the Oblivion heap manager with "
          "my "
          "ThreadHeap2");
      break;
    default:
      log_message("Unrecognized MemoryHeap Optimization Mode: Not optimizing MemoryHeap");
      return true;
  }

  // Another module's heap hook at any entry: two heap managers behind one entry cannot both be
  // right, so the game's heap stays the other module's. Not a failure of Vorlane's own.
  if (!code_sites_free("heap replacement", heap_sites)) return true;
  game_heap::prepare();
  if (mode == 1 || mode == 4) {
    HeapBackend component{};
    if (!load_component(mode == 1 ? "BorlndMM.dll" : "debugMM.dll", component)) return false;
    use_tagged(component);
  } else if (mode == 2) {
    use_tagged(c_runtime_heap());
  } else if (mode == 3) {
    fallback_heap = game_heap::backend();
    SimpleHeap1::init();
    heap_backend = {SimpleHeap1::allocate, SimpleHeap1::deallocate, SimpleHeap1::reallocate};
  } else {
    fallback_heap = game_heap::backend();
    ThreadHeap2::init();
    heap_backend = {ThreadHeap2::allocate, ThreadHeap2::deallocate, ThreadHeap2::reallocate};
  }

  if (settings::heap.bEnableProfiling) {
    install_heap_hooks(true);
    log_message("MemoryHeap profiling enabled");
  } else {
    install_heap_hooks(false);
  }
  return true;
}

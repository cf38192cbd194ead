// Import cells found by walking the module's import directory, by name.
#include "import_cells.h"

#include <windows.h>

#include <cstdint>
#include <cstring>

namespace import_cells {
namespace {

// Walks two parallel arrays of the matching DLL: the loader overwrites the cells with function
// addresses, so names are looked up in OriginalFirstThunk, and the cell at the same index is the
// result.
void** find(HMODULE module, const char* dll, const char* function) {
  auto* base = reinterpret_cast<std::uint8_t*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (!directory.VirtualAddress) return nullptr;
  // The descriptor array has no count; an entry with a zero Name ends it.
  for (auto* import = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
       import->Name; ++import) {
    // DLL names match regardless of case, function names exactly.
    if (_stricmp(reinterpret_cast<const char*>(base + import->Name), dll) != 0) continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + import->OriginalFirstThunk);
    auto* cells = reinterpret_cast<IMAGE_THUNK_DATA*>(base + import->FirstThunk);
    for (; names->u1.AddressOfData; ++names, ++cells) {
      // An import by ordinal holds a number instead of the offset of a name, so following it would
      // read an unrelated address.
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* by_name = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), function) == 0)
        return reinterpret_cast<void**>(&cells->u1.Function);
    }
  }
  return nullptr;
}

}  // namespace

// Null also comes back when the page cannot be made writable; the cell is then unchanged.
void* redirect(const char* module_name, const char* dll, const char* function, void* replacement) {
  // A null module_name selects the executable itself.
  HMODULE module = GetModuleHandleA(module_name);
  if (!module) return nullptr;
  void** cell = find(module, dll, function);
  if (!cell) return nullptr;
  DWORD old = 0;
  if (!VirtualProtect(cell, sizeof *cell, PAGE_READWRITE, &old)) return nullptr;
  void* previous = *cell;
  *cell = replacement;
  // Result ignored on purpose: the cell stays writable at worst, which nothing relies on.
  VirtualProtect(cell, sizeof *cell, old, &old);
  return previous;
}

}  // namespace import_cells

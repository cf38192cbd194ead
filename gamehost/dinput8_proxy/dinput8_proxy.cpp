// A DirectInput proxy of the kind players put beside the game: dinput8.dll in the game's folder,
// loaded by the game in place of the system's, whose DirectInput8Create counts its calls and
// forwards to the system's dinput8.dll. The count goes to dinput8_proxy.txt beside it after each call.
#include <windows.h>

#include <unknwn.h>

#include <cstdio>
#include <cstring>

namespace {

HMODULE own_module = nullptr;
long calls = 0;

using CreateFn = HRESULT(WINAPI*)(HINSTANCE, DWORD, REFIID, LPVOID*, LPUNKNOWN);

CreateFn system_create() {
  char path[MAX_PATH];
  const UINT length = GetSystemDirectoryA(path, MAX_PATH - 16);
  if (length == 0 || length >= MAX_PATH - 16) return nullptr;
  std::strcat(path, "\\dinput8.dll");
  const HMODULE system = LoadLibraryA(path);
  return system ? reinterpret_cast<CreateFn>(GetProcAddress(system, "DirectInput8Create")) : nullptr;
}

void write_count() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(own_module, path, sizeof path);
  if (length == 0 || length >= sizeof path) return;
  char* slash = std::strrchr(path, '\\');
  if (!slash || static_cast<std::size_t>(slash + 1 - path) + 20 > sizeof path) return;
  std::strcpy(slash + 1, "dinput8_proxy.txt");
  if (std::FILE* file = std::fopen(path, "w")) {
    std::fprintf(file, "DirectInput8Create %ld\n", calls);
    std::fclose(file);
  }
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) own_module = instance;
  return TRUE;
}

extern "C" __declspec(dllexport) HRESULT WINAPI
    DirectInput8Create(HINSTANCE instance, DWORD version, REFIID id, LPVOID* out, LPUNKNOWN outer) {
  ++calls;
  write_count();
  const CreateFn create = system_create();
  return create ? create(instance, version, id, out, outer) : E_FAIL;
}

// The library's entry point and the two exports the script extender calls (cdecl, undecorated).
#include <windows.h>

#include "entry/install.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
  return TRUE;
}

extern "C" __declspec(dllexport) bool FOSEPlugin_Query(const host::FoseInterface* fose,
                                                       host::PluginInfo* info) {
  return query_plugin(fose, info);
}

extern "C" __declspec(dllexport) bool FOSEPlugin_Load(const host::FoseInterface* fose) {
  return load_plugin(fose);
}

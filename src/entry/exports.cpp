// The library's entry point and the two exports the script extender calls (cdecl, undecorated).
#include <windows.h>

#include "entry/install.h"
#include "locks/perf_data3.h"

// Succeeds for every reason. A thread that ends hands its unmoved lock waits on, or they are lost.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_THREAD_DETACH) PerfData3::thread_ends();
  return TRUE;
}

extern "C" __declspec(dllexport) bool FOSEPlugin_Query(const host::FoseInterface* fose,
                                                       host::PluginInfo* info) {
  return query_plugin(fose, info);
}

extern "C" __declspec(dllexport) bool FOSEPlugin_Load(const host::FoseInterface* fose) {
  return load_plugin(fose);
}

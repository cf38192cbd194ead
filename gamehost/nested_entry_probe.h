// The plug-in's own critical sections, watched per thread: its imports of kernel32's
// EnterCriticalSection and LeaveCriticalSection are pointed at wrappers that count what each thread
// holds, so that a scenario can stop a thread where it enters one while it holds another (a line
// logged under the plug-in's slot lock, say). Changes nothing the plug-in decides.
#pragma once

namespace nested_entry_probe {

// False when the module is not loaded or imports neither function of kernel32.
bool install(const char* module_name);

// Called, when set, on a thread about to enter one of the module's critical sections while it
// holds another of them, before it enters.
using NestedEntryProbe = void (*)();
void set_probe(NestedEntryProbe probe);

}  // namespace nested_entry_probe

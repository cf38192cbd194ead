// The unit program's failing-allocation switch. The program is linked with --wrap for malloc,
// calloc and realloc, so every allocation its own code makes passes through here, operator new's
// among them (it calls malloc); allocations inside system DLLs do not.
#pragma once

#include <string>

namespace failing_allocation {

// Numbers the allocations of every thread from now on, starting at 1; the one numbered fail_at
// fails (0: none does).
void start_counting(long fail_at);
// Stops numbering; returns how many allocations were numbered.
long stop_counting();

// Child processes of an allocation sweep: the number to fail, from the argument that starts with
// this text (0 without one).
constexpr const char* argument = "--fail_allocation=";
long number_from_command_line();

// While one exists, every nothrow operator new of the program returns null.
struct EveryNothrowNewFails {
  EveryNothrowNewFails();
  ~EveryNothrowNewFails();
};

}  // namespace failing_allocation

// The unit program's failing-allocation switch. The program is linked with --wrap for malloc,
// calloc and realloc, so every allocation its own code makes passes through here, operator new's
// among them (it calls malloc); allocations inside system DLLs do not. Those the C++ runtime makes
// while it raises an exception are let through unnumbered.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace failing_allocation {

// An allocation named by its size in bytes and its place among the allocations of that size (1
// for the first). Named so, it is the same request in a run where an earlier failure added or left
// out allocations of other sizes, as a retry after a dropped record does; a global number is not.
struct SizedAllocation {
  std::uint32_t size;
  long ordinal;  // 0: a size of sized_limit bytes or more, which is not counted per size
};
constexpr std::uint32_t sized_limit = 1u << 16;

// Numbers the allocations of every thread from now on, starting at 1; the one numbered fail_at
// fails (0: none does), and so does each allocation named in also_failing.
void start_counting(long fail_at, const std::vector<SizedAllocation>& also_failing = {});
// Stops numbering; returns how many allocations were numbered.
long stop_counting();
// Since start_counting: how many allocations failed, and the one numbered fail_at by its size
// (size 0 when it was not reached).
long failures();
SizedAllocation numbered_failure();

// Child processes of an allocation sweep: the number to fail, from the argument that starts with
// this text (0 without one), and the allocations to fail by size, "SIZE:ORDINAL" separated by
// commas after the second argument's text.
constexpr const char* argument = "--fail_allocation=";
constexpr const char* sized_argument = "--fail_sized_allocations=";
long number_from_command_line();
std::vector<SizedAllocation> sized_from_command_line();
std::string sized_argument_for(const std::vector<SizedAllocation>& allocations);

// While one exists, every nothrow operator new of the program returns null.
struct EveryNothrowNewFails {
  EveryNothrowNewFails();
  ~EveryNothrowNewFails();
};

}  // namespace failing_allocation

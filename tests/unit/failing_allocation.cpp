// The wrapped allocation functions and the nothrow operator new of the unit program.
#include "failing_allocation.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
void* __real_malloc(std::size_t size);
void* __real_calloc(std::size_t count, std::size_t size);
void* __real_realloc(void* block, std::size_t size);
void* __real___cxa_allocate_exception(std::size_t size) noexcept;
[[noreturn]] void __real___cxa_throw(void* thrown, void* type, void* destructor);
void* __real___cxa_begin_catch(void* exception) noexcept;
}

namespace {

using failing_allocation::sized_limit;
using failing_allocation::SizedAllocation;

std::atomic<bool> counting{false};
std::atomic<long> numbered{0};
std::atomic<long> failing_number{0};
std::atomic<long> failed{0};
std::atomic<long> of_size[sized_limit];
// Written before counting starts and only read while it goes on.
constexpr int sized_targets_limit = 4;
SizedAllocation sized_targets[sized_targets_limit];
int sized_target_count = 0;
SizedAllocation numbered_one{0, 0};  // written by the one allocation that has the failing number
std::atomic<bool> every_nothrow_new_fails{false};
// A Win32 slot (the C++ thread_local allocates): non-null while the thread raises an exception, from
// its allocation to the catch. The runtime's allocations then (the exception itself, and on a
// thread's first throw its unwinder tables, emulated TLS and thread record) are neither numbered
// nor failed: they would add allocations of the plug-in's sizes after a failure, shifting which
// allocation a size and ordinal name, and failing one aborts or crashes inside the runtime.
std::atomic<DWORD> raising_slot{TLS_OUT_OF_INDEXES};

void set_raising(bool raising) {
  const DWORD slot = raising_slot.load();
  // A slot of our own cannot be refused a value.
  if (slot != TLS_OUT_OF_INDEXES) TlsSetValue(slot, raising ? &raising_slot : nullptr);
}

bool raising() {
  const DWORD error = GetLastError();  // TlsGetValue clears it; the caller's code may read it next
  const bool raising = TlsGetValue(raising_slot.load()) != nullptr;
  SetLastError(error);
  return raising;
}

// seq_cst throughout: the switch is flipped between scenarios, never on a hot path of its own.
bool this_one_fails(std::size_t size) {
  if (!counting.load() || raising()) return false;
  const long number = numbered.fetch_add(1) + 1;
  const long ordinal = size < sized_limit ? of_size[size].fetch_add(1) + 1 : 0;
  bool fails = number == failing_number.load();
  if (fails) numbered_one = {static_cast<std::uint32_t>(size), ordinal};
  for (int i = 0; i < sized_target_count; ++i)
    fails = fails || (ordinal != 0 && sized_targets[i].size == size && sized_targets[i].ordinal == ordinal);
  if (fails) failed.fetch_add(1);
  return fails;
}

}  // namespace

extern "C" {
void* __wrap_malloc(std::size_t size) {
  return this_one_fails(size) ? nullptr : __real_malloc(size);
}
void* __wrap_calloc(std::size_t count, std::size_t size) {
  return this_one_fails(count * size) ? nullptr : __real_calloc(count, size);
}
void* __wrap_realloc(void* block, std::size_t size) {
  return this_one_fails(size) ? nullptr : __real_realloc(block, size);
}
void* __wrap___cxa_allocate_exception(std::size_t size) noexcept {
  set_raising(true);
  void* exception = __real___cxa_allocate_exception(size);
  set_raising(false);  // the exception's constructor runs the program's own code
  return exception;
}
[[noreturn]] void __wrap___cxa_throw(void* thrown, void* type, void* destructor) {
  set_raising(true);
  __real___cxa_throw(thrown, type, destructor);
}
void* __wrap___cxa_begin_catch(void* exception) noexcept {
  set_raising(false);
  return __real___cxa_begin_catch(exception);
}
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (every_nothrow_new_fails.load()) return nullptr;
  try {
    // Goes through malloc, so this allocation is numbered too, and a numbered failure ends as
    // null.
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}

namespace failing_allocation {

void start_counting(long fail_at, const std::vector<SizedAllocation>& also_failing) {
  if (raising_slot.load() == TLS_OUT_OF_INDEXES) raising_slot.store(TlsAlloc());
  numbered.store(0);
  failed.store(0);
  for (std::atomic<long>& count : of_size) count.store(0);
  numbered_one = {0, 0};
  sized_target_count = 0;
  for (const SizedAllocation& target : also_failing)
    if (sized_target_count < sized_targets_limit) sized_targets[sized_target_count++] = target;
  failing_number.store(fail_at);
  counting.store(true);
}

long stop_counting() {
  counting.store(false);
  return numbered.load();
}

long failures() {
  return failed.load();
}

SizedAllocation numbered_failure() {
  return numbered_one;
}

long number_from_command_line() {
  const char* found = std::strstr(GetCommandLineA(), argument);
  return found ? std::strtol(found + std::strlen(argument), nullptr, 10) : 0;
}

std::vector<SizedAllocation> sized_from_command_line() {
  std::vector<SizedAllocation> allocations;
  const char* at = std::strstr(GetCommandLineA(), sized_argument);
  if (!at) return allocations;
  at += std::strlen(sized_argument);
  for (;;) {
    char* end = nullptr;
    const unsigned long size = std::strtoul(at, &end, 10);
    if (end == at || *end != ':') return allocations;
    const long ordinal = std::strtol(end + 1, &end, 10);
    allocations.push_back({static_cast<std::uint32_t>(size), ordinal});
    if (*end != ',') return allocations;
    at = end + 1;
  }
}

std::string sized_argument_for(const std::vector<SizedAllocation>& allocations) {
  std::string text = sized_argument;
  for (const SizedAllocation& allocation : allocations)
    text += (text.back() == '=' ? "" : ",") + std::to_string(allocation.size) + ":" +
            std::to_string(allocation.ordinal);
  return text;
}

EveryNothrowNewFails::EveryNothrowNewFails() {
  every_nothrow_new_fails.store(true);
}
// A flag, not a count: with two objects alive, the first one destroyed ends the failures.
EveryNothrowNewFails::~EveryNothrowNewFails() {
  every_nothrow_new_fails.store(false);
}

}  // namespace failing_allocation

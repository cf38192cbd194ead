// The wrapped allocation functions and the nothrow operator new of the unit program.
#include "failing_allocation.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
// With --wrap the linker binds these __real_ names to the C library's functions and sends ordinary
// calls to the __wrap_ versions below.
void* __real_malloc(std::size_t size);
void* __real_calloc(std::size_t count, std::size_t size);
void* __real_realloc(void* block, std::size_t size);
}

namespace {

std::atomic<bool> counting{false};
std::atomic<long> numbered{0};
std::atomic<long> failing_number{0};
std::atomic<bool> every_nothrow_new_fails{false};

// seq_cst throughout: the switch is flipped between scenarios, never on a hot path of its own.
bool this_one_fails() {
  if (!counting.load()) return false;
  // fetch_add returns the old value, so the first allocation is number 1 and a failing number of 0
  // never matches.
  const long number = numbered.fetch_add(1) + 1;
  return number == failing_number.load();
}

}  // namespace

extern "C" {
void* __wrap_malloc(std::size_t size) {
  return this_one_fails() ? nullptr : __real_malloc(size);
}
void* __wrap_calloc(std::size_t count, std::size_t size) {
  return this_one_fails() ? nullptr : __real_calloc(count, size);
}
// A refused call leaves the old block allocated, as callers of realloc expect.
void* __wrap_realloc(void* block, std::size_t size) {
  return this_one_fails() ? nullptr : __real_realloc(block, size);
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

void start_counting(long fail_at) {
  numbered.store(0);
  failing_number.store(fail_at);
  // Switched on last, so no allocation is numbered before both values are set.
  counting.store(true);
}

long stop_counting() {
  counting.store(false);
  return numbered.load();
}

long number_from_command_line() {
  const char* found = std::strstr(GetCommandLineA(), argument);
  return found ? std::strtol(found + std::strlen(argument), nullptr, 10) : 0;
}

EveryNothrowNewFails::EveryNothrowNewFails() {
  every_nothrow_new_fails.store(true);
}
// A flag, not a count: with two objects alive, the first one destroyed ends the failures.
EveryNothrowNewFails::~EveryNothrowNewFails() {
  every_nothrow_new_fails.store(false);
}

}  // namespace failing_allocation

// The failing-allocation switch names an allocation by size and ordinal the same way after an
// earlier failure has thrown: what the runtime allocates while it raises (the exception, and on the
// first throw of a process or thread its unwinder tables, emulated TLS and thread record) is left
// alone. Each case is a fresh process, so its throw is the process's first and its thread's first.
#include "failing_allocation.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace {

constexpr std::uint32_t thrown_size = 777;  // an allocation that fails through operator new and throws

bool thrown_caught = false;
void* next_allocation = nullptr;

DWORD WINAPI fail_twice_on_a_fresh_thread(void* size) {
  try {
    ::operator delete(::operator new(thrown_size));
  } catch (const std::bad_alloc&) {
    thrown_caught = true;
  }
  next_allocation = std::malloc(reinterpret_cast<std::uintptr_t>(size));
  return 0;
}

TEST(FailingAllocationChild, DISABLED_TwoFailures) {
  const std::vector<failing_allocation::SizedAllocation> failing =
      failing_allocation::sized_from_command_line();
  ASSERT_EQ(failing.size(), 2u);
  failing_allocation::start_counting(0, failing);
  HANDLE thread = CreateThread(nullptr, 0, fail_twice_on_a_fresh_thread,
                               reinterpret_cast<void*>(std::uintptr_t{failing[1].size}), 0, nullptr);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  failing_allocation::stop_counting();
  EXPECT_TRUE(thrown_caught);
  EXPECT_EQ(next_allocation, nullptr) << "the program's first allocation of its size went through";
  EXPECT_EQ(failing_allocation::failures(), 2);
  std::free(next_allocation);
}

// Sizes this toolchain's runtime allocates on a throw: the exception (every throw); on a process's
// first, its emulated TLS key (failing it aborts), a once object (a crash) and mutexes (dropped
// silently); on a thread's first, its thread record. And one size it does not allocate.
class FailingAllocation : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(FailingAllocation, ASizeAndOrdinalNameTheProgramsAllocationAfterAThrow) {
  const std::string folder = scratch_folder();
  const ChildResult child = run_child(
      own_program(),
      {"--gtest_filter=FailingAllocationChild.DISABLED_TwoFailures", "--gtest_also_run_disabled_tests",
       failing_allocation::sized_argument_for({{thrown_size, 1}, {GetParam(), 1}})},
      folder);
  ASSERT_TRUE(child.started);
  EXPECT_EQ(child.exit_code, 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FailingAllocation, ::testing::Values(4u, 16u, 20u, 100u, 184u, 40u));

}  // namespace

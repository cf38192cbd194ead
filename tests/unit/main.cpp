// The unit test program's entry. Under Wine 8 a short-lived process that exits normally while many
// others start is now and then killed during its exit teardown (status 139, after every test has
// passed), so the program flushes its output and ends at once with the tests' result.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::fflush(nullptr);
  TerminateProcess(GetCurrentProcess(), static_cast<unsigned>(result));
  return result;
}

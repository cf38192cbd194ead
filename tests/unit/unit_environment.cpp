// What the entries set up before any message can be written or any lock replaced, done once for
// the test program on its main thread, which thereby gets PerThread serial 1 as the game's would.
// Child bodies (suites named *Child) leave their log to themselves: they make no record up front,
// and those of a process without per-thread records yet (PerThreadFreshChild.*) make their own.
#include <gtest/gtest.h>

#include <string>

#include "locks/per_thread.h"
#include "log/messages.h"

namespace {

struct StartupEnvironment : ::testing::Environment {
  void SetUp() override {
    initialize_message_lock();
    const std::string& filter = ::testing::GTEST_FLAG(filter);
    if (filter.rfind("PerThreadFreshChild.", 0) == 0) return;
    PerThread::initialize();
    if (filter.find("Child.") == std::string::npos) PerThread::get();
  }
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new StartupEnvironment);

}  // namespace

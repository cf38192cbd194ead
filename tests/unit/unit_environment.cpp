// What the query entry sets up before any message can be written, done once for the test program.
#include <gtest/gtest.h>

#include "log/messages.h"

namespace {

struct MessageLockEnvironment : ::testing::Environment {
  void SetUp() override { initialize_message_lock(); }
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new MessageLockEnvironment);

}  // namespace

// flush_console_queue against a stand-in console placed at the game's fixed addresses in this
// test program: what reaches the console, in which order, and that text is never a format.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/settings.h"
#include "log/messages.h"
#include "platform/host.h"

namespace {

bool console_exists = true;
int console_object;
std::vector<std::string> printed;

void* __cdecl console_manager(std::uint32_t) {
  return console_exists ? &console_object : nullptr;
}

void __attribute__((thiscall)) console_print(void* console, const char* format, va_list args) {
  EXPECT_EQ(console, &console_object);
  char text[8192];
  std::vsnprintf(text, sizeof text, format, args);
  printed.push_back(text);
}

// E9 rel32 at each game entry, into the stand-ins above.
class GameConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program's reserved game range is plain writable data until given execute permission.
    for (const std::uintptr_t entry : {host::code::console_manager, host::code::console_print}) {
      DWORD previous = 0;
      ASSERT_TRUE(VirtualProtect(reinterpret_cast<void*>(entry), 5, PAGE_EXECUTE_READWRITE, &previous));
    }
    jump(host::code::console_manager, reinterpret_cast<void*>(&console_manager));
    jump(host::code::console_print, reinterpret_cast<void*>(&console_print));
    printed.clear();
    console_exists = true;
    take_console_queue();
  }
  static void jump(std::uintptr_t at, void* target) {
    auto* code = reinterpret_cast<std::uint8_t*>(at);
    const std::int32_t displacement =
        reinterpret_cast<std::intptr_t>(target) - static_cast<std::intptr_t>(at + 5);
    code[0] = 0xE9;
    std::memcpy(code + 1, &displacement, 4);
  }
  bool saved_ = settings::master.bLogToConsole;
  ~GameConsole() override { settings::master.bLogToConsole = saved_; }
};

}  // namespace

TEST_F(GameConsole, PrintsEveryQueuedLineInOrderAndVerbatim) {
  settings::master.bLogToConsole = true;
  log_message("loaded from %s", "C:\\Games\\%s%d\\%n");
  log_message("second %d", 2);
  flush_console_queue();
  EXPECT_EQ(printed, (std::vector<std::string>{"loaded from C:\\Games\\%s%d\\%n", "second 2"}));
  flush_console_queue();
  EXPECT_EQ(printed.size(), 2u);
}

TEST_F(GameConsole, DropsTheQueueWhenTheConsoleIsMissingOrLoggingToItIsOff) {
  settings::master.bLogToConsole = true;
  console_exists = false;
  log_message("lost while there is no console");
  flush_console_queue();
  console_exists = true;
  settings::master.bLogToConsole = false;
  console_message("report line");
  flush_console_queue();
  settings::master.bLogToConsole = true;
  flush_console_queue();
  EXPECT_TRUE(printed.empty());
}

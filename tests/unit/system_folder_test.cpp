// Which modules' functions count as the system's in an import slot: those of the system folders and
// the compatibility shims Windows applies to old games, on the paths as the loader names them; a
// proxy beside the game, or a folder that only starts like a system one, is another module's.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "patch/site_guard.h"

namespace {

std::string windows_folder() {
  char folder[MAX_PATH];
  const UINT length = GetSystemWindowsDirectoryA(folder, sizeof folder);
  return std::string(folder, length < sizeof folder ? length : 0);
}

std::string system_folder() {
  char folder[MAX_PATH];
  const UINT length = GetSystemDirectoryA(folder, sizeof folder);
  return std::string(folder, length < sizeof folder ? length : 0);
}

std::string upper(std::string text) {
  CharUpperBuffA(text.data(), static_cast<DWORD>(text.size()));
  return text;
}

}  // namespace

TEST(SystemFolder, SystemFoldersAndCompatibilityShimsAreTheSystemsOthersAreNot) {
  ASSERT_FALSE(windows_folder().empty());
  ASSERT_FALSE(system_folder().empty());
  const struct {
    std::string path;
    bool system;
  } cases[] = {
      {system_folder() + "\\kernel32.dll", true},
      {upper(system_folder()) + "\\KERNELBASE.dll", true},
      {system_folder() + "/ntdll.dll", true},
      // The shim engine's layers (the Windows XP compatibility mode players set for the game).
      {windows_folder() + "\\AppPatch\\AcLayers.dll", true},
      {upper(windows_folder()) + "\\APPPATCH\\AcGenral.DLL", true},
      {windows_folder() + "\\AppPatchX\\AcLayers.dll", false},
      {windows_folder() + "\\AppPatch", false},
      {system_folder() + "x\\kernel32.dll", false},
      {"C:\\Games\\Fallout 3 (GOTY) [Steam]\\dinput8.dll", false},
      {windows_folder() + "\\dinput8.dll", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(in_system_folder(c.path), c.system) << c.path;
}

TEST(SystemFolder, AFunctionOfTheSystemIsInASystemModuleAndOneOfThisProgramIsNot) {
  const HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
  ASSERT_NE(kernel32, nullptr);
  EXPECT_TRUE(in_system_module(reinterpret_cast<std::uintptr_t>(GetProcAddress(kernel32, "GetTickCount"))));
  EXPECT_FALSE(in_system_module(reinterpret_cast<std::uintptr_t>(&windows_folder)));
  EXPECT_FALSE(in_system_module(0));
}

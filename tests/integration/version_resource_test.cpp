// What a player's file properties dialog shows for the built plug-in.
#include <gtest/gtest.h>
#include <windows.h>

#include <vector>

#include "support/child_process.h"

// Loads the built DLL's version block and checks that the binary version and the version string
// agree on 4.0.7.0.
TEST(VersionResource, ReadsFourZeroSevenZero) {
  const std::string dll = build_dir() + "\\Vorlane.dll";
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(dll.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<char> data(size);
  ASSERT_TRUE(GetFileVersionInfoA(dll.c_str(), 0, size, data.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The result points into data rather than to a copy, so data must outlive it.
  ASSERT_TRUE(VerQueryValueA(data.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
  // Each 32-bit word packs two numbers: 0x00040000 is 4 and 0.
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00040000u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0x00070000u);
  char* text = nullptr;
  ASSERT_TRUE(VerQueryValueA(data.data(), "\\StringFileInfo\\040904B0\\FileVersion",
                             reinterpret_cast<void**>(&text), &length));
  EXPECT_STREQ(text, "4.0.7.0");
}

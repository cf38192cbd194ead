// write_jump and write_word on pages of known protection: the bytes they leave, the protection they
// leave, jumps that really divert calls (also across a page boundary and in this program's own
// image, where Wine turns writable requests into copy-on-write), and the fatal stop on an unmapped address.
#include "patch/patch.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>

#include "log/messages.h"
#include "platform/host.h"
#include "support/child_process.h"

namespace {

constexpr std::size_t page_size = 0x1000;

// Committed pages of their own, filled with int3 and set to a protection; released at the end.
class Pages {
 public:
  Pages(std::size_t count, DWORD protection) : size_(count * page_size) {
    base_ =
        static_cast<std::uint8_t*>(VirtualAlloc(nullptr, size_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (!base_) return;
    std::memset(base_, 0xCC, size_);
    protect(protection);
  }
  ~Pages() {
    if (base_) VirtualFree(base_, 0, MEM_RELEASE);
  }
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;

  std::uint8_t* at(std::size_t offset) const { return base_ + offset; }
  std::uintptr_t address(std::size_t offset) const {
    return reinterpret_cast<std::uintptr_t>(base_ + offset);
  }
  bool ok() const { return base_ != nullptr; }
  // Writes code or data while the pages are briefly writable.
  void fill(std::size_t offset, std::initializer_list<std::uint8_t> bytes) {
    const DWORD previous = protect(PAGE_READWRITE);
    std::copy(bytes.begin(), bytes.end(), base_ + offset);
    protect(previous);
  }

 private:
  DWORD protect(DWORD protection) {
    DWORD previous = 0;
    VirtualProtect(base_, size_, protection, &previous);
    return previous;
  }
  std::uint8_t* base_ = nullptr;
  std::size_t size_;
};

DWORD protection_at(std::uintptr_t address) {
  MEMORY_BASIC_INFORMATION info{};
  VirtualQuery(reinterpret_cast<const void*>(address), &info, sizeof info);
  return info.Protect;
}

std::uint32_t word_at(std::uintptr_t address) {
  std::uint32_t value;
  std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
  return value;
}

using IntFunction = int (*)();

int call_at(std::uintptr_t address) {
  return reinterpret_cast<IntFunction>(address)();
}

__attribute__((noipa)) int returns_two() {
  return 2;
}

// A function of this program's own code section; only the image test below patches it.
__attribute__((noipa)) int image_function_returning_one() {
  return 1;
}

// A cell in this program's read-only data; only the image test below writes it.
const std::uint32_t image_read_only_cell = 0x11111111;

const std::initializer_list<std::uint8_t> returns_one_code = {0xB8, 0x01, 0x00,
                                                              0x00, 0x00, 0xC3};  // mov eax,1; ret

// Targets relative to the patched address, and the displacement each must give.
struct JumpCase {
  std::int32_t target_offset;
  std::uint32_t displacement;
};
const JumpCase jump_cases[] = {
    {0x1000, 0x00000FFB},       // forwards
    {-0x1000, 0xFFFFEFFB},      // backwards: negative, two's complement
    {5, 0x00000000},            // the next instruction
    {0, 0xFFFFFFFB},            // itself
    {-0x70000000, 0x8FFFFFFB},  // far below: the arithmetic wraps modulo 2^32
};

class JumpEncoding : public testing::TestWithParam<int> {};

TEST_P(JumpEncoding, OpcodeAndDisplacementLandOnAnExecuteReadPageAndItsProtectionStays) {
  const JumpCase& c = jump_cases[GetParam()];
  Pages page(1, PAGE_EXECUTE_READ);
  ASSERT_TRUE(page.ok());
  const std::uintptr_t address = page.address(0x800);
  const std::uintptr_t target = address + static_cast<std::uint32_t>(c.target_offset);

  write_jump(address, reinterpret_cast<const void*>(target));

  EXPECT_EQ(*page.at(0x800), 0xE9);
  EXPECT_EQ(word_at(address + 1), c.displacement);
  EXPECT_EQ(*page.at(0x7FF), 0xCC);
  EXPECT_EQ(*page.at(0x805), 0xCC);
  EXPECT_EQ(protection_at(address), static_cast<DWORD>(PAGE_EXECUTE_READ));
}

INSTANTIATE_TEST_SUITE_P(Targets, JumpEncoding, testing::Range(0, static_cast<int>(std::size(jump_cases))));

TEST(WriteJump, OverASmallFunctionDivertsItsCallers) {
  Pages page(1, PAGE_EXECUTE_READ);
  ASSERT_TRUE(page.ok());
  page.fill(0x100, returns_one_code);
  ASSERT_EQ(call_at(page.address(0x100)), 1);

  write_jump(page.address(0x100), reinterpret_cast<const void*>(&returns_two));

  EXPECT_EQ(call_at(page.address(0x100)), 2);
}

// The jump starts this many bytes before the boundary between two execute-read pages.
class StraddlingJump : public testing::TestWithParam<int> {};

TEST_P(StraddlingJump, RunsAndLeavesBothPagesExecuteRead) {
  Pages pages(2, PAGE_EXECUTE_READ);
  ASSERT_TRUE(pages.ok());
  const std::uintptr_t address = pages.address(page_size - GetParam());

  write_jump(address, reinterpret_cast<const void*>(&returns_two));

  EXPECT_EQ(call_at(address), 2);
  EXPECT_EQ(protection_at(pages.address(0)), static_cast<DWORD>(PAGE_EXECUTE_READ));
  EXPECT_EQ(protection_at(pages.address(page_size)), static_cast<DWORD>(PAGE_EXECUTE_READ));
}

INSTANTIATE_TEST_SUITE_P(BytesBeforeBoundary, StraddlingJump, testing::Range(1, 5));

// write_word over pages of each protection, at an aligned and at an odd address.
struct WordCase {
  DWORD protection;
  std::size_t offset;
};
const WordCase word_cases[] = {
    {PAGE_READONLY, 0x100},     {PAGE_READONLY, 0xFFE},  // the odd one straddles into the next page
    {PAGE_EXECUTE_READ, 0x100}, {PAGE_READWRITE, 0x100}, {PAGE_EXECUTE_READWRITE, 0x101},
};

class WordWrite : public testing::TestWithParam<int> {};

TEST_P(WordWrite, StoresTheValueAndKeepsTheProtection) {
  const WordCase& c = word_cases[GetParam()];
  Pages pages(2, c.protection);
  ASSERT_TRUE(pages.ok());
  const std::uintptr_t address = pages.address(c.offset);

  write_word(address, 0xA1B2C3D4);

  EXPECT_EQ(word_at(address), 0xA1B2C3D4u);
  EXPECT_EQ(*pages.at(c.offset - 1), 0xCC);
  EXPECT_EQ(*pages.at(c.offset + 4), 0xCC);
  EXPECT_EQ(protection_at(address), c.protection);
  EXPECT_EQ(protection_at(address + 3), c.protection);
}

INSTANTIATE_TEST_SUITE_P(Protections, WordWrite, testing::Range(0, static_cast<int>(std::size(word_cases))));

// Image pages come back from a writable request as copy-on-write under Wine: the restore must
// still put the original protection back.
TEST(PatchOnOwnImage, JumpDivertsAFunctionAndTheCodePageStaysAsItWas) {
  const auto address = reinterpret_cast<std::uintptr_t>(&image_function_returning_one);
  const DWORD before = protection_at(address);
  ASSERT_EQ(before & (PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY), 0u);
  IntFunction volatile function = &image_function_returning_one;
  ASSERT_EQ(function(), 1);

  write_jump(address, reinterpret_cast<const void*>(&returns_two));

  EXPECT_EQ(function(), 2);
  EXPECT_EQ(protection_at(address), before);
}

TEST(PatchOnOwnImage, WordLandsInReadOnlyDataAndThePageStaysReadOnly) {
  const auto address = reinterpret_cast<std::uintptr_t>(&image_read_only_cell);
  ASSERT_EQ(protection_at(address), static_cast<DWORD>(PAGE_READONLY));

  write_word(address, 0x22222222);

  EXPECT_EQ(*static_cast<const volatile std::uint32_t*>(&image_read_only_cell), 0x22222222u);
  EXPECT_EQ(protection_at(address), static_cast<DWORD>(PAGE_READONLY));
}

// At the game's exit path, in this program's reserved game range set to execute-read as a loaded
// game image would be.
TEST(PatchOnGameRange, JumpAtTheExitPathLeavesE9AndTheDisplacementToItsTarget) {
  const std::uintptr_t address = host::code::exit_path;
  DWORD previous = 0;
  ASSERT_TRUE(VirtualProtect(reinterpret_cast<void*>(address), 5, PAGE_EXECUTE_READ, &previous));
  const DWORD before = protection_at(address);
  const auto target = reinterpret_cast<const void*>(&returns_two);

  write_jump(address, target);

  const auto* bytes = reinterpret_cast<const std::uint8_t*>(address);
  std::uint32_t displacement = 0;
  std::memcpy(&displacement, bytes + 1, 4);
  EXPECT_EQ(bytes[0], 0xE9);
  EXPECT_EQ(displacement, reinterpret_cast<std::uintptr_t>(target) - 0x6EED5Cu);
  EXPECT_EQ(protection_at(address), before);
}

// The first page of the address space is never mapped, so no protection change can succeed there.
constexpr std::uintptr_t unmapped = 0x10;

TEST(PatchFatalChild, DISABLED_WriteWordAtUnmappedAddress) {
  write_word(unmapped, 0x12345678);
}
TEST(PatchFatalChild, DISABLED_WriteJumpAtUnmappedAddress) {
  write_jump(unmapped, reinterpret_cast<const void*>(&returns_two));
}

struct FatalCase {
  const char* child_test;
  const char* folder;
  const char* last_line;
};
const FatalCase fatal_cases[] = {
    {"PatchFatalChild.DISABLED_WriteWordAtUnmappedAddress", "patch_fatal_word",
     "write_word: cannot make 00000010 writable"},
    {"PatchFatalChild.DISABLED_WriteJumpAtUnmappedAddress", "patch_fatal_jump",
     "write_jump: cannot make 00000010 writable"},
};

class UnwritableAddress : public testing::TestWithParam<int> {};

TEST_P(UnwritableAddress, EndsTheProcessWithTheAddressAsTheLastLogLine) {
  const FatalCase& c = fatal_cases[GetParam()];
  char current[MAX_PATH];
  GetCurrentDirectoryA(sizeof current, current);
  const std::string folder = std::string(current) + "\\" + c.folder;
  remove_tree(folder);

  const ChildResult result = run_test_in_child(c.child_test, folder);

  ASSERT_TRUE(result.started);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, static_cast<unsigned>(fatal_exit_code));
  EXPECT_EQ(last_line_of(folder + "\\Vorlane.log"), c.last_line);
}

INSTANTIATE_TEST_SUITE_P(Primitives, UnwritableAddress,
                         testing::Range(0, static_cast<int>(std::size(fatal_cases))));

}  // namespace

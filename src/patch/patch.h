// The two ways Vorlane changes game memory, both protect-write-restore over 4-byte windows.
// Used only during the load entry; a patch is never undone.
#pragma once

#include <cstdint>

// E9 rel32 at address: a jump to target, displacement counted from the end of the 5 bytes.
void write_jump(std::uintptr_t address, const void* target);
// One 32-bit cell, in practice an import slot.
void write_word(std::uintptr_t address, std::uint32_t value);

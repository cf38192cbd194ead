#include "patch/patch.h"
void write_jump(std::uintptr_t, const void*) {}
void write_word(std::uintptr_t, std::uint32_t) {}

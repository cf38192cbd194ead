// hook_call: checks the site and where its call goes, takes a slot, makes its wrapper and rewrites
// the call's displacement.
#include "profiler/hook_call.h"

#include <windows.h>

#include <cstring>
#include <new>

#include "log/messages.h"
#include "patch/patch.h"
#include "profiler/call_perf.h"
#include "profiler/call_site_check.h"
#include "profiler/call_wrapper.h"
#include "timing/clocks.h"

namespace CallPerf {

namespace {

constexpr std::uint8_t call_rel32 = 0xE8;
constexpr std::uint32_t call_length = 5;

std::uint32_t word_at(std::uint32_t address) {
  std::uint32_t value;
  std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
  return value;
}

bool already_profiled(std::uint32_t address) {
  for (std::int32_t slot = 0; slot < slot_count; ++slot)
    if (slots[slot].call_site == address) return true;
  return false;
}

const char* kept_name(const char* name) {
  if (!name || !*name) return nullptr;
  char* copy = new (std::nothrow) char[std::strlen(name) + 1];  // kept for the whole run, like the slot
  if (!copy) return nullptr;                                    // without memory the slot goes unnamed
  std::strcpy(copy, name);
  return copy;
}

}  // namespace

bool hook_call(std::uint32_t address, const char* name) {
  const std::uint32_t resume = address + call_length;
  if (!is_static_address(address) || !is_static_address(resume - 1) || resume < address) {
    log_message("CallPerf::hook_call(%08X) - outside the game's image", static_cast<unsigned>(address));
    return false;
  }
  if (*reinterpret_cast<const std::uint8_t*>(address) != call_rel32) {
    log_message("CallPerf::hook_call(%08X) - unrecognized call type", static_cast<unsigned>(address));
    return false;
  }
  if (!in_game_code(address) || !in_game_code(resume - 1)) {
    log_message("CallPerf::hook_call(%08X) - outside the game's code", static_cast<unsigned>(address));
    return false;
  }
  // Before the target check: a profiled call's displacement leads to its wrapper, outside the game.
  if (already_profiled(address)) {
    log_message("CallPerf::hook_call(%08X) - already profiled", static_cast<unsigned>(address));
    return false;
  }
  const std::uint32_t target = resume + word_at(address + 1);  // rel32 counts from the call's end
  if (!in_game_code(target)) {
    log_message("CallPerf::hook_call(%08X) - target %08X outside the game's code",
                static_cast<unsigned>(address), static_cast<unsigned>(target));
    return false;
  }
  if (!starts_instruction(address)) {
    log_message("CallPerf::hook_call(%08X) - inside another instruction", static_cast<unsigned>(address));
    return false;
  }
  const std::int32_t slot = reserve_slot(kept_name(name), address, target, resume);
  if (slot < 0) return false;
  const void* wrapper = get_call_wrapper(slot);
  if (!wrapper) return false;
  publish_slot(slot);
  write_word(address + 1, reinterpret_cast<std::uintptr_t>(wrapper) - resume);
  FlushInstructionCache(GetCurrentProcess(), reinterpret_cast<void*>(address), call_length);
  log_message("CallPerf::hook_call(%08X) - slot %d, target %08X%s%s", static_cast<unsigned>(address), slot,
              static_cast<unsigned>(target), name && *name ? ", " : "", name && *name ? name : "");
  return true;
}

}  // namespace CallPerf

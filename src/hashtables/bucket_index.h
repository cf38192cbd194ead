// The six replacements of the game's two bucket index routines: resizing and registering,
// resizing only, registering only, for each key kind. Each is this-call on the game's table with
// the key as its one stack argument, which it removes, as the game's own routines are.
#pragma once

#include <cstdint>

#include "platform/host.h"

#define VORLANE_THISCALL __attribute__((thiscall))
std::uint32_t VORLANE_THISCALL string_bucket_index_resizing_registering(host::HashtableObject* table,
                                                                        std::uint32_t key);
std::uint32_t VORLANE_THISCALL integer_bucket_index_resizing_registering(host::HashtableObject* table,
                                                                         std::uint32_t key);
std::uint32_t VORLANE_THISCALL string_bucket_index_resizing(host::HashtableObject* table, std::uint32_t key);
std::uint32_t VORLANE_THISCALL integer_bucket_index_resizing(host::HashtableObject* table, std::uint32_t key);
std::uint32_t VORLANE_THISCALL string_bucket_index_registering(host::HashtableObject* table,
                                                               std::uint32_t key);
std::uint32_t VORLANE_THISCALL integer_bucket_index_registering(host::HashtableObject* table,
                                                                std::uint32_t key);
#undef VORLANE_THISCALL

// The profiling registry: every game table the registering bucket index routines see, by kind,
// and the summary of the crowded ones logged every 30 seconds. Both maps and every summary are
// guarded by summary_lock; last_registered and the summary time are single words without a lock.
#pragma once

#include <cstdint>
#include <map>

#include "platform/host.h"

// A table's address -> the first word it had when first seen (a changed word means it is gone).
using TableRegistry = std::map<std::uint32_t, std::uint32_t>;
extern TableRegistry integer_tables;
extern TableRegistry string_tables;

// Once, from the install, before any registering routine can run.
void create_summary_lock();
void register_table(TableRegistry& registry, host::HashtableObject* table);
// Inside summary_lock.
void hashtable_summary();

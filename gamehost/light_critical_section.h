// The game's own light critical section: a two-word spin lock record, the game's enter function
// (reached only through its fixed entry, so a jump written there takes effect) and the game's
// release, which is x86 code in the image. No policy of the plug-in's lives here.
#pragma once

#include <cstdint>

#include "platform/host.h"

namespace light_cs {

// The game's record (host::LightCriticalSection).
//
// owner: 0 while nobody holds the lock. The game's own enter stores the holder's thread id with a
// compare-exchange from 0; the game's release clears it with a compare-exchange from the value it
// reads, on the holding thread, once count has dropped to 0. Whatever the enter routine in use
// writes there (a thread id, a small thread number, a permanent tag), a reader inside the section
// sees it non-zero and unchanged until the holder leaves.
// count: recursion depth, changed only by the holding thread (entries +1, releases -1). Values of
// 4096 and above mark a lock whose entries are suppressed.
using Record = host::LightCriticalSection;

// The body the entry jumps to: this-call on the lock, one stack argument that it ignores and
// removes (ret 4), like the game's function.
extern "C" __attribute__((thiscall)) void game_light_cs_enter(Record* lock, std::uint32_t argument);

// Called, when set, on the thread of the game's enter after each of its tries that failed, before
// it spins or yields: lets a scenario hold a thread inside the game's own loop.
using FailedTryProbe = void (*)(Record* lock);
void set_failed_try_probe(FailedTryProbe probe);

// Work run inside a section by the lock sites: cdecl, the lock as its argument.
using SectionWork = void(__cdecl*)(Record* lock);

// The in-image lock sites (code_entries.cpp), each fastcall(lock in ECX, work in EDX): push the
// argument, call the enter entry, run the work (none when it is null), release with the game's
// code. Every return address the enter and release see is in the image.
enum class Site { memory_pool, memory_pool2, other };
void run_site(Site site, Record* lock, SectionWork work);

// "code light_cs_enter kept|replaced": whether the entry still leads to the game's body.
void report_entry();

// The game's compare-exchanges that are not lock releases, made from in-image code through the
// slot while the calling thread holds the garbage collector's lock: each is recorded as
// "cmpxchg <case> ok|wrong <returned> <cell>", judged against the system's meaning.
void run_compare_exchange_probe();

// A lock's record moved while held: entered at one place, copied to another and released there
// (as the game relocates an object whose method holds its lock). Then another thread enters the
// record left at the old place, and the main thread the moved one. Records "lcs_moved released
// <owner> <count>" (the new place after the release), "lcs_moved original_entered <count>",
// "lcs_moved moved_entered <owner> <count>" and "lcs_moved done".
void run_moved_record();

// COUNT distinct locks, each entered and left once through the game's site on the main thread, as
// a game that makes many objects with a lock each. Records "lcs_many entered K" written through
// every 1024 locks, then "lcs_many done COUNT held_counts_left L" (L locks whose count is not 0).
void run_many_locks(int count);

// The garbage collector's lock, a record at its fixed game address.
Record& garbage_collector_lock();

}  // namespace light_cs

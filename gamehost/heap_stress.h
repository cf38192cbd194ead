// The heap scenario: game threads allocating, filling, handing blocks to each other, reallocating
// and freeing through the MemoryHeap entries, every payload checked before its free. It runs the
// same with and without the plug-in, so the game's own heap is its baseline.
#pragma once

#include "options.h"

namespace heap_stress {

// "heap_stress threads T operations N corrupt C misaligned M seconds S ops_per_second X
//  peak_working_set_kb W peak_private_kb P large_share L cpu_seconds C ops_per_cpu_second Y"
void run(const Options& options);

}  // namespace heap_stress

// The hashtable scenario: game tables of both kinds created at their initial sizes and filled far
// past them by the main thread while worker threads look entries up and walk the tables; then
// timed lookups on the main thread with the workers still looking up; then a check of every entry.
// It also fills small tables, one on the heap and one on a thread's stack. It runs the same with
// and without the plug-in.
#pragma once

#include "options.h"

namespace hashtable_stress {

// "hashtable_sizes int N string N", "hashtable_small ...", "hashtable_stack ..." and one
// "hashtable_stress kind K ..." record per kind.
void run(const Options& options);

}  // namespace hashtable_stress

// Light critical section scenarios: many game threads entering a few shared light critical
// sections through the game's own sites, with or without the plug-in. The stress run checks every
// count and the owner word's invariant; the bench run measures throughput, fairness and waits.
#pragma once

namespace lcs_stress {

// THREADS threads (the main thread among them) each run ITERATIONS enter/increment/release
// cycles on three shared locks, some of them with a recursive entry. Records the counts, the
// acquisitions and waits per thread, the owner values seen and every invariant broken.
void run_stress(int threads, int iterations);
// THREADS threads on one lock for MS milliseconds with a section of SECTION_NS nanoseconds; with
// one thread, uncontended enter+release pairs instead. Records one lcs_bench line.
void run_bench(int threads, int ms, int section_ns);

}  // namespace lcs_stress

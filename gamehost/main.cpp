// The game double: lays out the game's image, loads the plug-in as the script extender does, and
// runs the game's start-up, frame loop and shutdown as far as the plug-in can see them. The order
// below is the game's; each step is one facility's.
#include <windows.h>

#include <cstdio>

#include "code_entries.h"
#include "code_sites.h"
#include "console.h"
#include "copied_record.h"
#include "cpu_clock.h"
#include "crash.h"
#include "direct_input.h"
#include "ended_thread_waits.h"
#include "exit_path.h"
#include "frame_loop.h"
#include "game_clock.h"
#include "game_data.h"
#include "game_try.h"
#include "hashtable_stress.h"
#include "hashtables.h"
#include "heap_stress.h"
#include "held_across_load.h"
#include "image.h"
#include "lcs_stress.h"
#include "light_critical_section.h"
#include "live_call_sites.h"
#include "lock_stress.h"
#include "locks.h"
#include "memory_heap.h"
#include "options.h"
#include "profiled_call_site.h"
#include "results.h"
#include "script_extender.h"
#include "slots.h"
#include "soak.h"
#include "stutter.h"
#include "tag_race.h"
#include "timer_period.h"

// Returns 2 for options that do not parse, 1 when the results file cannot be opened, and 0 after
// the full run. The first two go to stderr because there is no results file to record into yet.
int main(int argc, char** argv) {
  Options options;
  std::string error;
  if (!parse_options(argc, argv, options, error)) {
    std::fprintf(stderr, "gamehost: %s\n%s", error.c_str(), usage_text());
    return 2;
  }
  const std::string results_path =
      options.results.empty() ? script_extender::game_folder() + "results.txt" : options.results;
  if (!open_results(results_path)) {
    std::fprintf(stderr, "gamehost: cannot open the results file %s\n", results_path.c_str());
    return 1;
  }

  // The emitters and fill calls write the image, so they stand between this call and
  // protect_like_game. A new emitter belongs in the same stretch.
  image::open_for_writing();
  emit_code_entries();
  profiled_call_site::emit();
  live_call_sites::emit();
  slots::fill();
  game_data::fill();
  image::protect_like_game();
  if (options.verbose) image::describe(stderr);

  console::configure(options.console_after);
  record("cpu_clock %s", cpu_clock::select(options.cpu_clock).c_str());
  timer_period::watch();
  // Must come before memory_heap::start, which already allocates the pre-load blocks through the
  // game's sites. Switching later would hand the library blocks that it never allocated.
  if (!options.heap_library.empty()) memory_heap::use_library(options.heap_library);
  memory_heap::start();
  locks::create_early();
  if (options.soak_seconds > 0) soak::prepare(options);
  profiled_call_site::snapshot();
  // Stays null without the option, which also tells the code after the load whether there is a
  // thread to finish.
  const HANDLE live_calls = options.live_call_site ? live_call_sites::start() : nullptr;
  if (options.hold_across_load) held_across_load::start();
  if (options.tag_race) tag_race::start();
  script_extender::load_plugins(options);
  if (live_calls) live_call_sites::finish(live_calls);
  slots::report();
  code_sites::report();
  // Frees and reallocates the blocks made before the load, then stores the counts that
  // memory_heap::stop subtracts, so heap use by the steps from here on shows up as the later
  // figures.
  memory_heap::after_load();
  light_cs::report_entry();
  profiled_call_site::report();
  hashtables::after_load();
  // Turned on only after after_load, so its pre-load blocks and probes are freed normally. From
  // here on, blocks freed by the double's own heap are filled and kept, and memory grows with each
  // free.
  if (options.poison_frees) memory_heap::poison_frees();
  if (options.verbose) image::describe(stderr);
  held_across_load::finish(options.plugin);
  tag_race::finish();

  locks::start();
  if (options.cmpxchg_probe) light_cs::run_compare_exchange_probe();
  if (options.lcs_stress_threads > 0)
    lcs_stress::run_stress(options.lcs_stress_threads, options.lcs_stress_iterations);
  if (options.lcs_bench_threads > 0)
    lcs_stress::run_bench(options.lcs_bench_threads, options.lcs_bench_ms, options.lcs_bench_section_ns);
  if (options.lcs_many > 0) light_cs::run_many_locks(options.lcs_many);
  if (options.lcs_moved) light_cs::run_moved_record();
  if (options.ended_thread_waits > 0) ended_thread_waits::run(options.ended_thread_waits);
  if (options.lcs_copied) copied_record::run();
  if (options.lcs_game_try) game_try::run();
  direct_input::start(options.time_device);
  if (options.tick_probe_ms > 0) game_clock::run_tick_probe(options.tick_probe_ms);
  if (options.heap_stress_threads > 0) heap_stress::run(options);
  // Zero is a valid worker count here, as in the lock scenario; only a negative one skips the
  // step.
  if (options.hashtable_workers >= 0) hashtable_stress::run(options);
  // Exactly one of the three main phases runs, and the soak wins when both it and the stutter are
  // asked for.
  if (options.soak_seconds > 0)
    soak::run(options);
  else if (options.stutter_ms > 0)
    stutter::run(options);
  else
    frame_loop::run(options);
  // Has to precede locks::stop, because the scenario may use an early lock that stop deletes.
  lock_stress::run(options);
  profiled_call_site::run(options);
  direct_input::stop();
  locks::stop();
  memory_heap::stop();
  if (options.exit_path) exit_path::run();
  if (options.crash) crash::write_through_null();

  script_extender::report_other_plugins();
  // Written only after every step above has returned.
  record("end 0");
  close_results();
  return 0;
}

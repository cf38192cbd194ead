// The double's command line: one session of the game, how much work its frames do, what the
// script extender tells the plug-in, and which extra paths run. docs/gamehost.md lists every option.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/host.h"

enum class WorkKind { fixed, range, list };
// The stutter scenario's shape: deep queues (the default); light: workers compute longer between
// shorter holds; turns: the main thread takes fewer, longer lock turns a frame.
enum class StutterShape { deep, light, turns };

struct Options {
  int frames = 300;
  WorkKind work_kind = WorkKind::fixed;
  double work_ms = 2.0;                // fixed
  double work_low = 0, work_high = 0;  // range, drawn uniformly
  std::vector<double> work_list;       // list, cycled
  std::uint32_t seed = 1;
  int console_after = 0;
  std::uint32_t fose_version = 0x01020003;
  std::uint32_t runtime_version = host::runtime_version;
  bool editor = false;
  bool console_interface = true;
  bool plugin = true;
  bool exit_path = false;
  bool crash = false;  // --crash: an unhandled access violation at the end
  bool lock_sites = false;
  bool time_device = false;        // time the system mouse's own poll (frame records' device_ms)
  int tick_probe_ms = 0;           // 0: no probe
  int heap_stress_threads = 0;     // 0: no heap scenario
  int heap_stress_operations = 0;  // per thread
  int lock_workers = -1;           // --lock-stress: worker threads besides the main thread; -1: no scenario
  int lock_iterations = 0;
  int lock_duration_ms = 0;  // instead of iterations, when positive
  int lock_hold_ns = 1000;
  int lock_gap_ns = 1000;
  bool lock_single = false;    // one lock, plain enter and leave
  int ended_thread_waits = 0;  // --ended-thread-waits: the locks a worker makes; 0: no scenario
  int lock_uncontended_pairs = 0;
  bool cmpxchg_probe = false;
  bool hold_across_load = false;  // a game thread holds a critical section and a light one across the load
  bool lcs_moved = false;         // a light critical section record moved while held
  bool lcs_copied = false;        // a light critical section record copied while held, waited on at the copy
  bool tag_race = false;          // a game thread's try wins a free lock while another is given its slot
  bool lcs_game_try = false;      // the game's try of a light critical section, held and free
  int lcs_stress_threads = 0, lcs_stress_iterations = 0;  // 0: no light critical section stress run
  int lcs_bench_threads = 0, lcs_bench_ms = 0, lcs_bench_section_ns = 0;  // 0 threads: no bench run
  int profiled_calls_ms = 0;  // --profiled-calls: how long the main thread calls the timed site
  bool register_probe = false;
  bool live_call_site = false;  // --live-call-site: a thread loops through a call site across the load
  int call_overhead_calls = 0;  // --call-overhead
  int hashtable_workers = -1;   // --hashtable-stress: worker threads; -1: no scenario
  int hashtable_entries = 0;    // per table
  int hashtable_lookups = 0;    // timed, on the main thread
  int hashtable_pace = 0;       // the fill sleeps 1 ms every this many entries; 0: never
  bool poison_frees = false;    // freed heap blocks are poisoned and kept
  std::string heap_library;     // --heap-library: the game heap's bodies call this allocator; empty: none
  int lcs_many = 0;             // --lcs-many: distinct light critical sections entered once each; 0: none
  bool load_twice = false;      // --load-twice: a second Load call after the first
  std::string plugin_from;  // --plugin-from: the folder the library is loaded from; empty: the plug-in folder
  int soak_seconds = 0;     // --soak: every facility at once beside the frame loop; 0: no soak
  int soak_workers = 8;     // --soak-workers
  int stutter_ms = 0;       // --stutter: frames beside lock and heap workers for this long; 0: no scenario
  int stutter_workers = 6;  // --stutter-workers
  double stutter_limit_ms = 0;   // --stutter-limit: the double caps its own frames; 0: no cap
  bool stutter_waiting = false;  // --stutter-kind waiting: workers that mostly wait; busy (default): compute
  StutterShape stutter_shape = StutterShape::deep;  // --stutter-shape
  std::string cpu_clock = "auto";
  std::string results;  // empty: results.txt beside the exe
  bool verbose = false;
};

// False with a message for stderr when an option is unknown, lacks its value or has a bad one.
bool parse_options(int argc, char** argv, Options& options, std::string& error);
const char* usage_text();

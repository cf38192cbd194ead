// The descriptions are kept in catalogue order so that a missing one is easy to spot; the guide
// takes its order from the catalogue, not from here.
#include "setting_descriptions.h"

// The list is a function-local static, so it is built on the first call, once even if threads
// race, and later calls reuse it. Each entry gives the section's name, a short phrase and longer
// notes; the notes may be nullptr, as for Master, so a reader must test them before using them as
// text. The notes hold Markdown, whose links such as #lock-modes need a heading of that name in
// the finished guide. Neighbouring string pieces are joined with nothing between them: each piece
// needs its own trailing space, and a comma lost between two fields would silently merge them into
// one.
const std::vector<SectionDescription>& section_descriptions() {
  static const std::vector<SectionDescription> sections = {
      {"Master", "which features are on", nullptr},
      {"FPS_Management", "frame pacing",
       "MaximumFPS 30 means a frame takes at least 33 ms; MinimumFPS 10 means the game is never told "
       "that more than 100 ms have passed in one frame (slow motion instead), and iHardMaxFrametime "
       "bounds that again."},
      {"CriticalSections", "the game's Windows locks",
       "Lock modes are explained under [Lock modes](#lock-modes). An invalid `iDefaultMode` is logged "
       "and mode 1 is used instead. A `Mode` in the override list that is not one of the modes stops "
       "the game, with the reason as the last line of `Vorlane.log`, when the lock it names is "
       "created. With `bEnableProfiling`, every wait of 4194304 processor ticks or more gets a line of "
       "its own, and a summary of the locks that cost the most waiting is written at most every ten "
       "seconds ([reading the summaries](#reading-the-profiling-lines))."},
      {"LightCriticalSections", "the game's own spin locks",
       "Partial hooks (the default) change only how a thread waits for these locks, the same way for "
       "every lock: modes 2, 3, 6 and 7 are approximated, mode 5 is not available (the locks are left "
       "alone then), and the override list is not used. Full hooks give every lock its own mode and "
       "spin count, with overrides, like the Windows locks."},
      {"Heap", "memory allocator (only with bReplaceHeap = 1)",
       "The allocators are explained under [Heap algorithms](#heap-algorithms) and in [heap.md](heap.md). "
       "ThreadHeap2 serves blocks of up to 2048 bytes itself and leaves larger ones to the game's own "
       "allocator, whose single lock makes the game's threads wait for each other. "
       "`iThreadHeap2LargestBlock = 16384` (any value from 2048 to 16384 works as written; the log says "
       "`ThreadHeap2 serves requests of up to 16384 bytes (iThreadHeap2LargestBlock)`) serves those up "
       "to 16384 bytes too, from six more block sizes of 3 to 16 KB. That costs memory: a block can take "
       "up to half again its size (2049 bytes take 3072, 8193 take 12288); memory once given to a block "
       "size stays with it, and every thread keeps some blocks of each size for itself; and the region "
       "of `iHeapSize` is used sooner (once it is used up, the game's allocator serves what the region "
       "cannot). In a 10-minute test run of the project's stand-in for the game (1% of its blocks "
       "between 2 and 16 KB) the region use grew from 150 to 218 blocks of 64 KB (9.4 to 13.6 MB of 250), "
       "72 of them for the large sizes, and the memory the game held from 56.4 to 59.1 MB at the most."},
      {"Hashtables", "the game's hashtables (only with bHookHashtables = 1)",
       "With `bAllowDynamicResizing`, a table the game keeps too small is grown on the main thread "
       "once it holds more than its bucket count x 2^`iHashtableResizeScale1` entries, so lookups stay "
       "fast; the old bucket arrays are kept (64 MB in all at the most), since another thread may "
       "still be reading one. With `bEnableProfiling`, every 30 seconds the log lists the crowded "
       "tables. More detail: [hashtables.md](hashtables.md)."},
  };
  // The caller gets a const reference to the one static list, not a copy, so pointers and
  // references into it hold until the statics are destroyed at program exit. The figures in the
  // notes are plain text that nothing here computes, so a change in behaviour has to be carried
  // over by hand. They count 1024 KB to the MB: 150 blocks of 64 KB are 9600 KB, or 9.4 MB, and
  // 218 are 13952 KB, or 13.6 MB. Likewise 2049 bytes taking 3072 is the "half again" worst case,
  // the first size past 2048.
  return sections;
}

// Each entry gives section, setting, accepted values and meaning, in that order; all four are
// text, so swapped fields would still compile. A setting is identified by section and name
// together: bEnableProfiling stands under four sections, and iDefaultMode under two with different
// accepted values. The section must be spelled as in section_descriptions() for the two lists to
// agree. The accepted values may be nullptr, and that does not mark a switch:
// iHashtableResizeScale1 and iHashtableResizeScale2 are numbers and have none either. Like the
// section list, this one is built once, on the first call.
const std::vector<SettingDescription>& setting_descriptions() {
  static const std::vector<SettingDescription> settings = {
      {"Master", "bManageFPS", nullptr,
       "manage frame times: cap the frame rate and use slow motion below the floor (FPS_Management)"},
      {"Master", "bHookCriticalSections", nullptr,
       "run the game's Windows locks (critical sections) under Vorlane's lock modes"},
      {"Master", "bHookLightCriticalSections", nullptr,
       "run the game's own spin locks (light critical sections) under Vorlane's lock modes"},
      {"Master", "bHookHashtables", nullptr, "tune the game's hashtables (Hashtables)"},
      {"Master", "bReplaceHeap", nullptr,
       "replace the game's memory allocator (Heap); experimental, see [Heap algorithms](#heap-algorithms)"},
      {"Master", "bLogToConsole", nullptr,
       "also show Vorlane's log messages, and the bFPSConsoleSPAM report, on the game's console"},
      {"Master", "bFix64Hertz", nullptr,
       "give the game's millisecond clock (GetTickCount) full 1 ms resolution instead of 64 steps a second"},
      {"Master", "bFastExit", nullptr,
       "end the game process at once when you quit, skipping the slow shutdown"},
      {"Master", "bFlushLog", nullptr,
       "write every log line to disk at once from the first frame on, so the log is complete after a crash"},
      {"Master", "iSchedulingResolution", "1 to 20; any other value leaves the system's resolution alone",
       "system timer resolution in milliseconds while the game runs; 1 lets the frame cap sleep precisely"},
      {"Master", "iMainHookPoint", "1 the game's mouse polling; 0 none; others are logged and mean none",
       "where Vorlane gets control once per frame; without it frame pacing and the console copies do "
       "nothing"},

      {"FPS_Management", "bAllowSlowMotion", nullptr,
       "hand the managed frame time to the game: below MinimumFPS the game runs in slow motion instead of "
       "jumping ahead; if you suspect it (NPCs dropping dead), try 0 first"},
      {"FPS_Management", "MaximumFPS", "below 1: no cap; 1000 and above: 1 ms frames",
       "frame-rate cap in frames per second (59.9 is fine)"},
      {"FPS_Management", "MinimumFPS", "below 1: no floor",
       "frame rate below which the game runs in slow motion instead of letting game time jump"},
      {"FPS_Management", "iSmoothFrames", "below 2: no smoothing; at most 15 (more counts as 15)",
       "number of frames that frame-time smoothing spans"},
      {"FPS_Management", "iSmoothMode", "0 to 3; other values: no smoothing",
       "smoothing variant: bit 0 averages the last frames instead of decaying; bit 1 turns off the damping "
       "of single long frames"},
      {"FPS_Management", "iSleepExtra", "0 none; negative: never sleep while capping (spin instead)",
       "extra sleep per frame, in 1/1024 of the game's own working time (at most 10 ms), to leave the "
       "processor to other threads"},
      {"FPS_Management", "bFPSConsoleSPAM", nullptr,
       "print a frame-time report on the game's console every frame (shown only with bLogToConsole = 1)"},
      {"FPS_Management", "iSchedulingParanoia", "0 and up",
       "last milliseconds of a cap wait that are spun instead of slept, for an exact cap"},
      {"FPS_Management", "iHardMaxFrametime", "milliseconds",
       "no frame is handed to the game as longer than this, whatever the other settings say"},
      {"FPS_Management", "iMainThreadCore", "0 off; 1, 2 or 3; needs 3 or more cores in the game's mask",
       "keeps the game's other threads (those Vorlane has seen in a lock) off one core of the game's "
       "affinity mask, so the main thread always finds it free: 1 always; 2 only while the main thread "
       "works (the others get it back while the frame cap sleeps); 3 as 2, but the core is kept again "
       "from 2 ms before the cap's sleep ends. Threads Vorlane never saw are left alone ([frame_pacing.md]"
       "(frame_pacing.md#a-core-for-the-main-thread)). Not in the file written on the first start: add it "
       "to the FPS_Management section"},
      {"FPS_Management", "iMainThreadPriority", "0 off; 1 while the main thread works; 2 always",
       "runs the main thread above normal priority. Windows honours it; Wine ignores thread priorities, so "
       "its effect could not be measured in Vorlane's benchmarks. Not in the file written on the first "
       "start: add it to the FPS_Management section"},

      {"CriticalSections", "bEnableProfiling", nullptr, "measure lock waits and report them in the log"},
      {"CriticalSections", "bEnableMessages", nullptr, "log messages about individual locks"},
      {"CriticalSections", "bUseOverrides", nullptr,
       "apply the CriticalSection entries of the override list"},
      {"CriticalSections", "iDefaultMode", "1, 2, 3, 5, 6, 7 or 10 (no 4)",
       "lock mode of every lock without an override"},
      {"CriticalSections", "iDefaultSpin",
       "0 to 16777215; more is cut to that, negative reads as 0; modes 6 and 10 keep its 16 for themselves",
       "how many rounds a thread spins on a taken lock before it sleeps"},
      {"CriticalSections", "iStutterLevel", "0 to 31 (higher values wrap)",
       "how rarely the stuttering mode (3) steps back: once in 2^level entries"},
      {"CriticalSections", "iMainThreadSpinMicroseconds",
       "negative: spins throughout; 0 and up: microseconds",
       "mode 10 only: how long the waiting main thread spins before it sleeps until the thread leaving the "
       "lock wakes it (within its 20 ms), which leaves the processor to the game's other threads. Not in "
       "the file written on the first start: add it to the CriticalSections section"},
      {"CriticalSections", "iMainThreadYieldMicroseconds",
       "negative: spins throughout; 0 and up: microseconds",
       "mode 10 only: how long the waiting main thread spins before it yields the processor between its "
       "tries (within its 20 ms), which gives the processor to another thread only when one is ready to "
       "run. Not in the file written on the first start: add it to the CriticalSections section"},

      {"LightCriticalSections", "bFullHooks", nullptr,
       "replace these locks completely (per-lock modes and overrides) instead of only their waiting"},
      {"LightCriticalSections", "bEnableProfiling", nullptr, "measure lock waits and report them in the log"},
      {"LightCriticalSections", "bEnableMessages", nullptr, "log messages about individual locks"},
      {"LightCriticalSections", "bUseOverrides", nullptr,
       "apply the LightCriticalSection entries of the override list (full hooks only)"},
      {"LightCriticalSections", "iDefaultMode", "1, 2, 3, 6, 7 or 10; 5 only with full hooks",
       "lock mode of every lock without an override; with partial hooks an invalid mode leaves these locks "
       "alone"},
      {"LightCriticalSections", "iDefaultSpin", "0 and up; negative reads as 0",
       "how many rounds a thread spins on a taken lock before it yields"},
      {"LightCriticalSections", "iStutterLevel", "0 to 31 (higher values wrap)",
       "how rarely the stuttering mode (3) steps back: once in 2^level entries"},
      {"LightCriticalSections", "iMainThreadYieldMicroseconds",
       "negative: spins throughout; 0 and up: microseconds",
       "mode 10 only, partial and full hooks: as CriticalSections' iMainThreadYieldMicroseconds, for these "
       "locks. Not in the file written on the first start: add it to the LightCriticalSections section"},

      {"Heap", "iHeapAlgorithm",
       "0 to 5 (see [Heap algorithms](#heap-algorithms)); other values leave the heap alone",
       "which allocator replaces the game's"},
      {"Heap", "bEnableProfiling", nullptr,
       "time every allocator call and write a summary line to the log now and then"},
      {"Heap", "iHeapSize", "megabytes; 0 or less: none; 2048 or more cannot be reserved and stops the game",
       "size of the region of Vorlane's own allocators (3 SimpleHeap1, 5 ThreadHeap2)"},
      {"Heap", "bEnableMessages", nullptr,
       "log allocator messages (each new block of memory, unusual calls such as a reallocation to 0 bytes)"},
      {"Heap", "iThreadHeap2LargestBlock",
       "bytes, 2048 to 16384; any other value is logged and counts as 2048",
       "the largest block ThreadHeap2 (5) serves itself; larger ones come from the game's allocator. Not in "
       "the file written on the first start: add it to the Heap section. What a larger value costs: below "
       "the table"},

      {"Hashtables", "bAllowDynamicResizing", nullptr, "let tables grow while the game runs (experimental)"},
      {"Hashtables", "bUseOverrides", nullptr, "apply the Hashtable entries of the override list"},
      {"Hashtables", "bEnableProfiling", nullptr, "measure hashtable use and report it in the log"},
      {"Hashtables", "bEnableMessages", nullptr, "log hashtable messages"},
      {"Hashtables", "iHashtableResizeScale1", nullptr,
       "a table grows when it holds more than its bucket count × 2^this entries"},
      {"Hashtables", "iHashtableResizeScale2", nullptr,
       "a grown table gets about 2^this times as many buckets"},
      {"Hashtables", "iHashtableResizeDelay", "milliseconds",
       "how long a resize pauses after locking the table"},
  };
  // Some entries lean on other text and must change with it: the LightCriticalSections
  // iMainThreadYieldMicroseconds refers to its CriticalSections namesake, and
  // iThreadHeap2LargestBlock leaves its costs to the Heap notes in section_descriptions(). Entries
  // saying "Not in the file written on the first start" hold only while that file omits them. The
  // two hashtable scales are exponents, not factors: by these texts, with 100 buckets,
  // iHashtableResizeScale1 = 1 lets a table grow once it holds more than 200 entries, and
  // iHashtableResizeScale2 = 2 then gives it about 400 buckets. The reference returned stays valid
  // until static destruction at exit.
  return settings;
}

// Command-line parsing: strict, every value checked, nothing defaulted silently after a typo. The
// meaning of each option belongs to the facility that uses it.
#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ended_thread_waits.h"

namespace {

// Accepts a whole string that is a number from 0 to 0xFFFFFFFF and writes value only on success,
// so a refused text leaves the caller's variable as it was. The base is passed explicitly because
// base 0 would read "010" as octal 8; here it gives 10, and "0x10" gives 16.
bool to_unsigned(const char* text, std::uint32_t& value) {
  // Hexadecimal with 0x, decimal otherwise (a leading 0 is not octal here).
  const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  // strtoull takes a minus sign and wraps the result, so "-18446744073709551615" would come back
  // as 1 and pass the range check below. Signs are therefore refused before the conversion.
  if (!*text || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  // The conversion sets errno on overflow but does not clear it on success; a value left by an
  // earlier call would make a good number look bad.
  errno = 0;
  const unsigned long long parsed = std::strtoull(text, &end, hex ? 16 : 10);
  // A non-null *end means trailing characters, as in "12ms". The comparison with end refuses text
  // without digits, for hexadecimal also the bare prefix "0x". The range check matters because
  // strtoull works in 64 bits: "4294967296" converts without an error but would be cut to 0 by the
  // cast.
  if (errno || *end || end == text + (hex ? 2 : 0) || parsed > 0xFFFFFFFFull) return false;
  value = static_cast<std::uint32_t>(parsed);
  return true;
}

// The same syntax as to_unsigned, hexadecimal included, limited to what a signed int holds:
// "2147483647" passes and "2147483648" does not. Zero passes too, so options for which zero makes
// no sense check for it themselves.
bool to_count(const char* text, int& value) {
  std::uint32_t parsed = 0;
  if (!to_unsigned(text, parsed) || parsed > 0x7FFFFFFF) return false;
  value = static_cast<int>(parsed);
  return true;
}

// Unlike the integer helpers this writes value even when it returns false, so use the result only
// after a true return. Fractions are allowed.
bool to_ms(const char* text, double& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtod(text, &end);
  // Empty text is tested separately because strtod then stops at the terminator and *end alone
  // would look like a full match. The two comparisons also drop the special values strtod
  // understands: a NaN fails both, infinity fails the upper one. The upper bound is exclusive, so
  // "999999.5" passes and "1e6" does not.
  return !errno && *text && !*end && value >= 0 && value < 1e6;
}

// Splits at commas and puts each item through to_ms, so "16,33.5" gives 16 and 33.5. Success means
// at least one value. On failure the items before the bad one stay in values.
bool to_ms_list(const char* text, std::vector<double>& values) {
  values.clear();
  const char* at = text;
  for (;;) {
    const char* comma = std::strchr(at, ',');
    const std::string item = comma ? std::string(at, comma) : std::string(at);
    double value = 0;
    // An empty item fails here, which refuses "", "4,,5" and also "4,": after the last comma one
    // more item is read, and it is empty.
    if (!to_ms(item.c_str(), value)) return false;
    values.push_back(value);
    if (!comma) return true;
    at = comma + 1;
  }
}

}  // namespace

// Nothing ties this text to the branches of parse_options; a new option or a changed limit has to
// be entered in both by hand.
const char* usage_text() {
  return "usage: gamehost [--frames N] [--work MS | --work-range A B | --work-list a,b,c] [--seed S]\n"
         "                [--console-after K] [--fose-version X] [--runtime-version X] [--editor]\n"
         "                [--no-console-interface] [--no-plugin] [--exit-path] [--crash] [--lock-sites]\n"
         "                [--tick-probe MS] [--cpu-clock auto|linux|thread_times|none]\n"
         "                [--lock-stress WORKERS ITERATIONS] [--lock-duration MS] [--lock-hold-ns N]\n"
         "                [--lock-gap-ns N] [--lock-single] [--lock-uncontended PAIRS]\n"
         "                [--ended-thread-waits LOCKS]\n"
         "                [--lcs-stress THREADS ITERATIONS] [--lcs-bench THREADS MS SECTION_NS]\n"
         "                [--cmpxchg-probe] [--heap-stress THREADS OPERATIONS] [--poison-frees]\n"
         "                [--heap-library DLL]\n"
         "                [--hashtable-stress WORKERS ENTRIES LOOKUPS] [--hashtable-pace N]\n"
         "                [--profiled-calls MS] [--register-probe] [--call-overhead CALLS]\n"
         "                [--live-call-site] [--hold-across-load] [--lcs-moved] [--lcs-copied]\n"
         "                [--tag-race] [--lcs-game-try]\n"
         "                [--lcs-many N] [--load-twice] [--plugin-from FOLDER]\n"
         "                [--soak SECONDS] [--soak-workers N]\n"
         "                [--stutter MS] [--stutter-workers N] [--stutter-limit MS]\n"
         "                [--stutter-kind busy|waiting] [--stutter-shape deep|light|turns]\n"
         "                [--time-device] [--results FILE] [--verbose]\n";
}

// Walks the words after the program name and stops at the first bad one, with error describing it;
// options then keeps what was already stored, possibly the refused value too, so it is usable only
// after a true return. Fields whose options are absent keep the caller's values, and a repeated
// option overwrites its earlier value.
bool parse_options(int argc, char** argv, Options& options, std::string& error) {
  // Each branch moves i over the values it used, and the loop's own step covers the name. A branch
  // that forgets this would have its value read as the next option and refused as unknown.
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    // The value of an option that takes one, or null with the error set.
    auto value = [&](int offset = 1) -> const char* {
      // Counts from the option's name, so it must be called before the branch moves i. The word is
      // returned unexamined: in "--frames --verbose" the second word is taken as the count, and
      // to_count refuses it.
      if (i + offset < argc) return argv[i + offset];
      error = "option " + name + " needs a value";
      return nullptr;
    };
    // Returns false so that a branch can set the message and leave in one statement.
    auto bad = [&](const char* text) {
      error = "bad value for " + name + ": " + text;
      return false;
    };
    const char* text = nullptr;
    if (name == "--frames") {
      if (!(text = value())) return false;
      if (!to_count(text, options.frames)) return bad(text);
      ++i;
    } else if (name == "--work") {
      if (!(text = value())) return false;
      if (!to_ms(text, options.work_ms)) return bad(text);
      // Set only once the value is accepted. The three work options share this field, so the last
      // one on the command line decides the kind, whatever the others stored.
      options.work_kind = WorkKind::fixed;
      ++i;
    } else if (name == "--work-range") {
      const char* low = value(1);
      // A missing first value makes this null as well, so the single test below covers both.
      const char* high = low ? value(2) : nullptr;
      if (!high) return false;
      if (!to_ms(low, options.work_low)) return bad(low);
      // Equal bounds are accepted. A reversed pair is blamed on the second value: "--work-range 8
      // 4" reports 4.
      if (!to_ms(high, options.work_high) || options.work_high < options.work_low) return bad(high);
      options.work_kind = WorkKind::range;
      i += 2;
    } else if (name == "--work-list") {
      if (!(text = value())) return false;
      if (!to_ms_list(text, options.work_list)) return bad(text);
      options.work_kind = WorkKind::list;
      ++i;
    } else if (name == "--seed") {
      if (!(text = value())) return false;
      // Seeds and the two version numbers use the full 32 bits, so 0xFFFFFFFF is valid here though
      // to_count would refuse it.
      if (!to_unsigned(text, options.seed)) return bad(text);
      ++i;
    } else if (name == "--console-after") {
      if (!(text = value())) return false;
      if (!to_count(text, options.console_after)) return bad(text);
      ++i;
    } else if (name == "--fose-version") {
      if (!(text = value())) return false;
      if (!to_unsigned(text, options.fose_version)) return bad(text);
      ++i;
    } else if (name == "--runtime-version") {
      if (!(text = value())) return false;
      if (!to_unsigned(text, options.runtime_version)) return bad(text);
      ++i;
    } else if (name == "--tick-probe") {
      if (!(text = value())) return false;
      if (!to_count(text, options.tick_probe_ms) || options.tick_probe_ms == 0) return bad(text);
      ++i;
    } else if (name == "--heap-stress") {
      const char* threads = value(1);
      const char* operations = threads ? value(2) : nullptr;
      if (!operations) return false;
      if (!to_count(threads, options.heap_stress_threads) || options.heap_stress_threads < 1 ||
          options.heap_stress_threads > 64)
        return bad(threads);
      if (!to_count(operations, options.heap_stress_operations) || options.heap_stress_operations < 1)
        return bad(operations);
      i += 2;
    } else if (name == "--lock-stress") {
      const char* workers = value(1);
      const char* iterations = workers ? value(2) : nullptr;
      if (!iterations) return false;
      // Zero workers pass here, unlike the thread count of --heap-stress, which must be 1 to 64.
      if (!to_count(workers, options.lock_workers) || options.lock_workers > 63) return bad(workers);
      if (!to_count(iterations, options.lock_iterations)) return bad(iterations);
      i += 2;
    } else if (name == "--lock-duration") {
      if (!(text = value())) return false;
      if (!to_count(text, options.lock_duration_ms) || options.lock_duration_ms == 0) return bad(text);
      ++i;
    } else if (name == "--lock-hold-ns") {
      if (!(text = value())) return false;
      if (!to_count(text, options.lock_hold_ns)) return bad(text);
      ++i;
    } else if (name == "--lock-gap-ns") {
      if (!(text = value())) return false;
      if (!to_count(text, options.lock_gap_ns)) return bad(text);
      ++i;
    } else if (name == "--ended-thread-waits") {
      if (!(text = value())) return false;
      // The upper limit is the facility's own constant, so changing it there changes what is
      // accepted here.
      if (!to_count(text, options.ended_thread_waits) || options.ended_thread_waits == 0 ||
          options.ended_thread_waits > ended_thread_waits::most_locks)
        return bad(text);
      ++i;
    } else if (name == "--lock-uncontended") {
      if (!(text = value())) return false;
      if (!to_count(text, options.lock_uncontended_pairs) || options.lock_uncontended_pairs == 0)
        return bad(text);
      ++i;
    } else if (name == "--soak") {
      if (!(text = value())) return false;
      if (!to_count(text, options.soak_seconds) || options.soak_seconds == 0) return bad(text);
      ++i;
    } else if (name == "--soak-workers") {
      if (!(text = value())) return false;
      if (!to_count(text, options.soak_workers) || options.soak_workers > 24) return bad(text);
      ++i;
    } else if (name == "--stutter") {
      if (!(text = value())) return false;
      if (!to_count(text, options.stutter_ms) || options.stutter_ms == 0) return bad(text);
      ++i;
    } else if (name == "--stutter-workers") {
      if (!(text = value())) return false;
      if (!to_count(text, options.stutter_workers) || options.stutter_workers > 24) return bad(text);
      ++i;
    } else if (name == "--stutter-limit") {
      if (!(text = value())) return false;
      if (!to_ms(text, options.stutter_limit_ms)) return bad(text);
      ++i;
    } else if (name == "--stutter-kind") {
      if (!(text = value())) return false;
      const std::string kind = text;
      if (kind != "busy" && kind != "waiting") return bad(text);
      // Assigned for both words, so a later "busy" undoes an earlier "waiting".
      options.stutter_waiting = kind == "waiting";
      ++i;
    } else if (name == "--stutter-shape") {
      if (!(text = value())) return false;
      const std::string shape = text;
      if (shape != "deep" && shape != "light" && shape != "turns") return bad(text);
      // The last arm can only mean "deep", because other words were refused above. A new shape
      // needs an entry in that check and an arm here, or it would be refused or run as deep.
      options.stutter_shape = shape == "light"   ? StutterShape::light
                              : shape == "turns" ? StutterShape::turns
                                                 : StutterShape::deep;
      ++i;
    } else if (name == "--profiled-calls") {
      if (!(text = value())) return false;
      if (!to_count(text, options.profiled_calls_ms) || options.profiled_calls_ms == 0) return bad(text);
      ++i;
    } else if (name == "--call-overhead") {
      if (!(text = value())) return false;
      if (!to_count(text, options.call_overhead_calls) || options.call_overhead_calls == 0) return bad(text);
      ++i;
    } else if (name == "--register-probe") {
      options.register_probe = true;
    } else if (name == "--live-call-site") {
      options.live_call_site = true;
    } else if (name == "--lock-single") {
      options.lock_single = true;
    } else if (name == "--hashtable-stress") {
      const char* workers = value(1);
      const char* entries = workers ? value(2) : nullptr;
      const char* lookups = entries ? value(3) : nullptr;
      if (!lookups) return false;
      if (!to_count(workers, options.hashtable_workers) || options.hashtable_workers > 63)
        return bad(workers);
      if (!to_count(entries, options.hashtable_entries)) return bad(entries);
      if (!to_count(lookups, options.hashtable_lookups)) return bad(lookups);
      i += 3;
    } else if (name == "--hashtable-pace") {
      if (!(text = value())) return false;
      if (!to_count(text, options.hashtable_pace)) return bad(text);
      ++i;
    } else if (name == "--heap-library") {
      if (!(text = value())) return false;
      if (!*text) return bad(text);
      options.heap_library = text;
      ++i;
    } else if (name == "--poison-frees") {
      options.poison_frees = true;
    } else if (name == "--cpu-clock") {
      if (!(text = value())) return false;
      options.cpu_clock = text;
      if (options.cpu_clock != "auto" && options.cpu_clock != "linux" &&
          options.cpu_clock != "thread_times" && options.cpu_clock != "none")
        return bad(text);
      ++i;
    } else if (name == "--results") {
      if (!(text = value())) return false;
      if (!*text) return bad(text);
      options.results = text;
      ++i;
    } else if (name == "--lcs-stress" || name == "--lcs-bench") {
      // Both options start with a thread count and differ in how many numbers follow, so one loop
      // reads them. With "--lcs-stress 8 20000", needed is 2, values becomes 8, 20000, 0, and i
      // moves on by 2.
      const bool stress = name == "--lcs-stress";
      const int needed = stress ? 2 : 3;
      int values[3] = {};
      for (int k = 0; k < needed; ++k) {
        if (!(text = value(k + 1))) return false;
        // Only the first number, the threads, is held to 1 to 1000; the others may be zero.
        if (!to_count(text, values[k]) || (k == 0 && (values[0] == 0 || values[0] > 1000))) return bad(text);
      }
      // Stored only after all the numbers have passed, so a refused command leaves these fields
      // alone.
      if (stress) {
        options.lcs_stress_threads = values[0];
        options.lcs_stress_iterations = values[1];
      } else {
        options.lcs_bench_threads = values[0];
        options.lcs_bench_ms = values[1];
        options.lcs_bench_section_ns = values[2];
      }
      i += needed;
    } else if (name == "--lcs-many") {
      if (!(text = value())) return false;
      if (!to_count(text, options.lcs_many) || options.lcs_many == 0) return bad(text);
      ++i;
    } else if (name == "--plugin-from") {
      if (!(text = value())) return false;
      if (!*text) return bad(text);
      options.plugin_from = text;
      ++i;
    } else if (name == "--load-twice") {
      options.load_twice = true;
    } else if (name == "--cmpxchg-probe") {
      options.cmpxchg_probe = true;
    } else if (name == "--hold-across-load") {
      options.hold_across_load = true;
    } else if (name == "--lcs-moved") {
      options.lcs_moved = true;
    } else if (name == "--lcs-copied") {
      options.lcs_copied = true;
    } else if (name == "--tag-race") {
      options.tag_race = true;
    } else if (name == "--lcs-game-try") {
      options.lcs_game_try = true;
    } else if (name == "--editor") {
      options.editor = true;
    } else if (name == "--no-console-interface") {
      // This switch and --no-plugin clear their fields, where the other plain switches set theirs.
      options.console_interface = false;
    } else if (name == "--no-plugin") {
      options.plugin = false;
    } else if (name == "--exit-path") {
      options.exit_path = true;
    } else if (name == "--crash") {
      options.crash = true;
    } else if (name == "--lock-sites") {
      options.lock_sites = true;
    } else if (name == "--time-device") {
      options.time_device = true;
    } else if (name == "--verbose") {
      options.verbose = true;
    } else {
      // Names are compared whole, so a stray word, an abbreviation or the form "--frames=5" ends
      // up here.
      error = "unknown option " + name;
      return false;
    }
  }
  return true;
}

// Command-line parsing: strict, every value checked, nothing defaulted silently after a typo. The
// meaning of each option belongs to the facility that uses it.
#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool to_unsigned(const char* text, std::uint32_t& value) {
  // Hexadecimal with 0x, decimal otherwise (a leading 0 is not octal here).
  const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (!*text || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long parsed = std::strtoull(text, &end, hex ? 16 : 10);
  if (errno || *end || end == text + (hex ? 2 : 0) || parsed > 0xFFFFFFFFull) return false;
  value = static_cast<std::uint32_t>(parsed);
  return true;
}

bool to_count(const char* text, int& value) {
  std::uint32_t parsed = 0;
  if (!to_unsigned(text, parsed) || parsed > 0x7FFFFFFF) return false;
  value = static_cast<int>(parsed);
  return true;
}

bool to_ms(const char* text, double& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtod(text, &end);
  return !errno && *text && !*end && value >= 0 && value < 1e6;
}

bool to_ms_list(const char* text, std::vector<double>& values) {
  values.clear();
  const char* at = text;
  for (;;) {
    const char* comma = std::strchr(at, ',');
    const std::string item = comma ? std::string(at, comma) : std::string(at);
    double value = 0;
    if (!to_ms(item.c_str(), value)) return false;
    values.push_back(value);
    if (!comma) return true;
    at = comma + 1;
  }
}

}  // namespace

const char* usage_text() {
  return "usage: gamehost [--frames N] [--work MS | --work-range A B | --work-list a,b,c] [--seed S]\n"
         "                [--console-after K] [--fose-version X] [--runtime-version X] [--editor]\n"
         "                [--no-console-interface] [--no-plugin] [--exit-path] [--lock-sites]\n"
         "                [--tick-probe MS] [--cpu-clock auto|linux|thread_times|none]\n"
         "                [--time-device] [--results FILE] [--verbose]\n";
}

bool parse_options(int argc, char** argv, Options& options, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    // The value of an option that takes one, or null with the error set.
    auto value = [&](int offset = 1) -> const char* {
      if (i + offset < argc) return argv[i + offset];
      error = "option " + name + " needs a value";
      return nullptr;
    };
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
      options.work_kind = WorkKind::fixed;
      ++i;
    } else if (name == "--work-range") {
      const char* low = value(1);
      const char* high = low ? value(2) : nullptr;
      if (!high) return false;
      if (!to_ms(low, options.work_low)) return bad(low);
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
    } else if (name == "--editor") {
      options.editor = true;
    } else if (name == "--no-console-interface") {
      options.console_interface = false;
    } else if (name == "--no-plugin") {
      options.plugin = false;
    } else if (name == "--exit-path") {
      options.exit_path = true;
    } else if (name == "--lock-sites") {
      options.lock_sites = true;
    } else if (name == "--time-device") {
      options.time_device = true;
    } else if (name == "--verbose") {
      options.verbose = true;
    } else {
      error = "unknown option " + name;
      return false;
    }
  }
  return true;
}

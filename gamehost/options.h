// The double's command line: one session of the game, how much work its frames do, what the
// script extender tells the plug-in, and which extra paths run. docs/gamehost.md lists every option.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/host.h"

enum class WorkKind { fixed, range, list };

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
  bool lock_sites = false;
  bool time_device = false;  // time the system mouse's own poll (frame records' device_ms)
  int tick_probe_ms = 0;     // 0: no probe
  std::string cpu_clock = "auto";
  std::string results;  // empty: results.txt beside the exe
  bool verbose = false;
};

// False with a message for stderr when an option is unknown, lacks its value or has a bad one.
bool parse_options(int argc, char** argv, Options& options, std::string& error);
const char* usage_text();

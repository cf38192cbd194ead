// CP_report: sums each slot's statistics over the thread blocks and writes the table to the log.
#include <windows.h>

#include <mmsystem.h>

#include <atomic>
#include <new>

#include "locks/per_thread.h"
#include "log/messages.h"
#include "platform/startup.h"
#include "profiler/call_perf.h"
#include "profiler/report_format.h"
#include "timing/clocks.h"

namespace CallPerf {

namespace {

std::atomic<bool> line_drop_noted{false};

SlotLine summed_locked(std::int32_t slot) {
  SlotLine line{slot, slots[slot].call_site, slots[slot].target, 0, 0, 0, 0, 0, slots[slot].name};
  for (std::int32_t serial = PerThread::main_thread_serial; serial < thread_blocks; ++serial) {
    const SlotStatistics& s = thread_block(serial).statistics[slot];
    line.total_cycles += s.total_cycles;
    line.calls += s.completed_calls;
    if (serial == PerThread::main_thread_serial) {
      line.main_cycles = s.total_cycles;
    } else if (s.total_cycles > line.top_cycles) {
      line.top_cycles = s.total_cycles;
      line.top_thread = serial;
    }
  }
  return line;
}

}  // namespace

void CP_report() {
  enter_lock();
  const std::uint32_t elapsed = timeGetTime() - startup_time_ms;
  const double ms_per_cycle = seconds_per_cycle() * 1000;
  const double seconds = elapsed / 1000.0;
  log_message("beginning of CallPerf data @ time %.1f", seconds);
  for (std::int32_t slot = 0; slot < slot_count; ++slot) {
    // The report runs inside a timed game call: a line without memory is left out, never thrown.
    try {
      log_message("%s", format_slot_line(summed_locked(slot), ms_per_cycle, elapsed).c_str());
    } catch (const std::bad_alloc&) {
      if (first_time(line_drop_noted)) log_message("CallPerf - out of memory, report lines left out");
    }
  }
  log_message("end of CallPerf data @ time %.1f", seconds);
  leave_lock();
}

}  // namespace CallPerf

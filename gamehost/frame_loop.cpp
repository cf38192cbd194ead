// The frame loop and its work load. The work is a busy wait on the performance counter, so a
// frame's length does not depend on the system's sleep granularity. Nothing is written to the
// results file while frames run, except console lines the plug-in prints.
#include "frame_loop.h"

#include <cstdio>
#include <random>
#include <vector>

#include "console.h"
#include "cpu_clock.h"
#include "direct_input.h"
#include "game_clock.h"
#include "game_data.h"
#include "locks.h"
#include "results.h"

namespace frame_loop {
namespace {

double latest_device_ms = -1;  // main thread only

struct FrameRecord {
  int index;
  double interval_ms;  // previous poll's return to this poll's return
  float game_ms;       // the frame time cell after the poll
  float own_ms;        // what the game stored before the poll
  double work_ms;
  double cpu_ms;        // from the frame's start to the end of its work
  double cpu_total_ms;  // from the start of the first frame to the end of this frame's work
  std::uint32_t tick;
  double polled_at_ms;  // the performance counter at the poll's return, in ms (timeGetTime's scale)
  double poll_ms;       // time inside the poll
  double device_ms;     // of that, time inside the system mouse's own poll; -1 when not timed
};

// The work of every frame, decided before the first frame so that drawing costs no frame time.
std::vector<double> work_schedule(const Options& options) {
  std::vector<double> work(static_cast<std::size_t>(options.frames), options.work_ms);
  if (options.work_kind == WorkKind::list) {
    for (std::size_t i = 0; i < work.size(); ++i) work[i] = options.work_list[i % options.work_list.size()];
  } else if (options.work_kind == WorkKind::range) {
    std::mt19937 generator(options.seed);
    std::uniform_real_distribution<double> draw(options.work_low, options.work_high);
    for (double& ms : work) ms = draw(generator);
  }
  return work;
}

void busy_wait_until(double end_ms) {
  while (game_clock::now_ms() < end_ms) {
  }
}

void write_frames(const std::vector<FrameRecord>& frames, bool with_cpu) {
  for (const FrameRecord& f : frames) {
    char cpu[32] = "-", cpu_total[32] = "-", device[32] = "-";
    if (with_cpu) {
      std::snprintf(cpu, sizeof cpu, "%.3f", f.cpu_ms);
      std::snprintf(cpu_total, sizeof cpu_total, "%.3f", f.cpu_total_ms);
    }
    if (f.device_ms >= 0) std::snprintf(device, sizeof device, "%.3f", f.device_ms);
    record("frame %d %.3f %.3f %.3f %.3f %s %s %u %.3f %.3f %s", f.index, f.interval_ms, double(f.game_ms),
           double(f.own_ms), f.work_ms, cpu, cpu_total, unsigned(f.tick), f.polled_at_ms, f.poll_ms, device);
  }
}

}  // namespace

void run(const Options& options, const FrameWork& more_work, bool keep_records) {
  const std::vector<double> work = work_schedule(options);
  std::vector<FrameRecord> frames;
  frames.reserve(work.size());
  const bool with_cpu = cpu_clock::available();
  const double cpu_begin = cpu_clock::now_ms();
  double previous_start = game_clock::now_ms();
  double previous_poll = previous_start;
  HRESULT first_poll = S_OK;

  for (int index = 0; more_work || index < options.frames; ++index) {
    FrameRecord frame = {};
    frame.index = index;
    const double start = game_clock::now_ms();
    const double cpu_start = cpu_clock::now_ms();
    frame.own_ms = static_cast<float>(start - previous_start);
    previous_start = start;
    game_data::frame_time() = frame.own_ms;
    console::begin_frame(index);

    const double poll_start = game_clock::now_ms();
    const HRESULT polled = direct_input::poll_mouse(frame.device_ms);
    latest_device_ms = frame.device_ms;
    const double polled_at = game_clock::now_ms();
    frame.polled_at_ms = polled_at;
    frame.poll_ms = polled_at - poll_start;
    if (index == 0) first_poll = polled;
    frame.interval_ms = polled_at - previous_poll;
    previous_poll = polled_at;
    frame.game_ms = game_data::frame_time();
    frame.tick = game_clock::tick_count();
    if (options.lock_sites) locks::run_sites();
    const bool go_on = !more_work || more_work(index);

    const double work_start = game_clock::now_ms();
    busy_wait_until(work_start + (work.empty() ? options.work_ms : work[index % work.size()]));
    frame.work_ms = game_clock::now_ms() - work_start;
    const double cpu_end = cpu_clock::now_ms();
    frame.cpu_ms = cpu_end - cpu_start;
    frame.cpu_total_ms = cpu_end - cpu_begin;
    if (keep_records) frames.push_back(frame);
    if (!go_on) break;
  }

  if (!frames.empty()) record("poll %08lX", static_cast<unsigned long>(first_poll));
  write_frames(frames, with_cpu);
}

double last_device_ms() {
  return latest_device_ms;
}

}  // namespace frame_loop

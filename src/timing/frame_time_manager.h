// The frame-time arithmetic and its state, apart from any real clock: one step per frame, given a
// clock to read and sleep on and the settings it works with. manage_frame_time runs it with
// timeGetTime and Sleep; tests run it with a scripted clock. Free of <windows.h>.
#pragma once

#include <cstddef>
#include <cstdint>

#include "config/settings.h"

// The millisecond clock the manager waits on.
class FrameClock {
 public:
  virtual ~FrameClock() = default;
  virtual std::uint32_t now() = 0;  // a wrapping millisecond reading
  virtual void sleep(std::uint32_t ms) = 0;
  // A finer reading in microseconds, for precise pacing; by default the millisecond one.
  virtual std::int64_t now_us() { return std::int64_t{now()} * 1000; }
};

// The numbers of one frame's console report line.
struct FrameReport {
  std::int32_t worst = 0;     // largest required time of this report window and the one before
  std::int32_t actual = 0;    // sleep + spin + required, as planned before waiting
  std::int32_t in_game = 0;   // after waiting and clamping, before smoothing
  std::int32_t required = 0;  // what the game took since the previous frame ended
};

// The report window: required times are summed until they pass 900 ms.
struct ReportWindow {
  std::int32_t worst = 0;
  std::int32_t previous_worst = 0;
  std::int32_t total = 0;
};

class FrameTimeManager {
 public:
  // One frame: measures, waits on clock, clamps, reports and smooths. Returns the frame time in
  // milliseconds for the game. Before the main thread is initialised it only measures. Writes
  // fps.iSmoothFrames back as 15 when smoothing starts with more.
  std::int32_t step(FrameClock& clock, settings::FPS_Management& fps, std::int32_t min_frame_time_ms,
                    std::int32_t max_frame_time_ms, bool main_thread_initialized);

  // Whether the last step made a report (bFPSConsoleSPAM on a managed frame), and its numbers.
  bool reported() const { return reported_; }
  const FrameReport& report() const { return report_; }
  const ReportWindow& report_window() const { return window_; }
  std::uint32_t extra_sleep_accumulator() const { return extra_sleep_accumulator_; }

 private:
  std::int32_t smooth(std::int32_t frame, settings::FPS_Management& fps);
  std::int64_t precise_wait_us(std::int64_t now_us, std::int32_t min_frame_time_ms,
                               std::uint32_t extra_ms) const;
  std::int64_t wait_precisely(FrameClock& clock, std::int64_t start_us, std::int64_t wait_us,
                              std::int32_t spin_ms);

  bool started_ = false;
  std::uint32_t last_frame_end_ = 0;
  std::int64_t last_frame_end_us_ = 0;         // pacing mode 1 only: the counter, in us
  std::uint32_t extra_sleep_accumulator_ = 0;  // extra-sleep debt in 1/1024 ms
  ReportWindow window_;
  bool reported_ = false;
  FrameReport report_;
  // Smoothing. carry -1: not started. The ring and the first carry describe 16 ms frames.
  std::int32_t smoothing_carry_ = -1;
  std::int32_t smoothing_ring_[16] = {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16};
  std::int32_t smoothing_count_ = 0;
  std::int32_t smoothing_remainder_ = 0;
};

// "clamping:%3d to %3d / worst:%4d / ..." into out (always terminated); returns out.
const char* format_frame_report(char* out, std::size_t size, std::int32_t min_frame_time_ms,
                                std::int32_t max_frame_time_ms, const FrameReport& report);

// The frame-time arithmetic: cap, extra sleep, clamps, report window and smoothing, one step per
// frame against a FrameClock. It keeps no global state and knows nothing of the real clock.
#include "timing/frame_time_manager.h"

#include <algorithm>
#include <cstdio>

namespace {

// Millisecond arithmetic wraps like the 32-bit clock it comes from, whatever the settings hold.
std::int32_t wrapping_sum(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
std::int32_t wrapping_difference(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b);
}
std::int32_t wrapping_difference(std::int32_t a, std::int32_t b) {
  return wrapping_difference(static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b));
}

constexpr std::uint32_t extra_sleep_unit = 1024;   // the accumulator counts 1/1024 ms
constexpr std::uint32_t extra_sleep_most_ms = 10;  // debt beyond this in one frame is dropped
constexpr std::int32_t report_window_ms = 900;
constexpr std::int32_t smooth_frames_most = 15;

}  // namespace

std::int32_t FrameTimeManager::step(FrameClock& clock, settings::FPS_Management& fps,
                                    std::int32_t min_frame_time_ms, std::int32_t max_frame_time_ms,
                                    bool main_thread_initialized) {
  reported_ = false;
  const bool precise = fps.iPacingMode == 1 && min_frame_time_ms > 0;
  if (!started_) {
    last_frame_end_ = clock.now();
    if (precise) last_frame_end_us_ = clock.now_us();
    started_ = true;
  }
  std::uint32_t now = clock.now();
  const std::int64_t now_us = precise ? clock.now_us() : 0;
  std::int32_t required = wrapping_difference(now, last_frame_end_);
  if (required > fps.iHardMaxFrametime) required = fps.iHardMaxFrametime;
  if (required < 0) required = 0;

  if (!main_thread_initialized) {
    last_frame_end_ = now;
    last_frame_end_us_ = now_us;
    return required;
  }

  // Cap: sleep all but the last iSchedulingParanoia ms of the shortfall and spin for those; a
  // negative iSleepExtra forbids sleeping, so the whole shortfall is spun.
  std::int32_t sleep = 0;
  std::int32_t spin = 0;
  std::int32_t frame = required;
  if (min_frame_time_ms > 0 && required < min_frame_time_ms) {
    const std::int32_t shortfall = min_frame_time_ms - required;
    spin = shortfall;
    if (shortfall > fps.iSchedulingParanoia && fps.iSleepExtra >= 0) {
      sleep = wrapping_difference(shortfall, fps.iSchedulingParanoia);
      spin = fps.iSchedulingParanoia;
      extra_sleep_accumulator_ = 0;
    }
  }

  // Extra sleep: iSleepExtra/1024 of the working time, paid in whole milliseconds.
  std::uint32_t extra = 0;
  if (fps.iSleepExtra > 0) {
    extra_sleep_accumulator_ +=
        static_cast<std::uint32_t>(fps.iSleepExtra) * static_cast<std::uint32_t>(required);
    if (extra_sleep_accumulator_ >= extra_sleep_unit) {
      const std::uint32_t owed = std::min(extra_sleep_accumulator_ / extra_sleep_unit, extra_sleep_most_ms);
      sleep = wrapping_sum(sleep, static_cast<std::int32_t>(owed));
      extra = owed;
      extra_sleep_accumulator_ %= extra_sleep_unit;
    }
  }

  // Wait. A frame that took no measurable time is stretched to 1 ms by spinning alone. The spin
  // target counts from now, so whatever Sleep overslept is not waited again.
  bool wait = false;
  if (precise) {
    // The frame ends on the counter's reading after the wait: a sleep that wakes late moves the
    // next frame's cap along instead of shortening the next frame.
    const std::int64_t wait_us = precise_wait_us(now_us, min_frame_time_ms, extra);
    last_frame_end_us_ = now_us;
    if (wait_us > 0) {
      const std::int32_t spin_ms = fps.iSleepExtra >= 0 ? std::max(0, fps.iSchedulingParanoia) : -1;
      last_frame_end_us_ = wait_precisely(clock, now_us, wait_us, spin_ms);
      now = clock.now();
      frame = wrapping_difference(now, last_frame_end_);
    }
  } else if (required == 0 && spin == 0 && sleep == 0) {
    spin = 1;
    wait = true;
  } else {
    if (sleep > 0) clock.sleep(static_cast<std::uint32_t>(sleep));
    wait = spin != 0 || sleep != 0;
  }
  if (wait) {
    const std::uint32_t target = static_cast<std::uint32_t>(wrapping_sum(sleep, spin));
    std::uint32_t reading = clock.now();
    while (reading - now < target) {
      __builtin_ia32_pause();
      reading = clock.now();
    }
    now = reading;
    frame = wrapping_difference(now, last_frame_end_);
  }

  // Clamp; the ceiling from MinimumFPS is what turns slow frames into slow motion.
  if (frame > fps.iHardMaxFrametime) frame = fps.iHardMaxFrametime;
  if (frame < 1) frame = 1;
  if (max_frame_time_ms > 0 && frame > max_frame_time_ms) frame = max_frame_time_ms;

  if (fps.bFPSConsoleSPAM) {
    window_.worst = std::max(window_.worst, required);
    report_.worst = std::max({0, window_.worst, window_.previous_worst});
    report_.actual = wrapping_sum(wrapping_sum(sleep, spin), required);
    report_.in_game = frame;
    report_.required = required;
    reported_ = true;
    // The closing frame counts in the worst of both windows but in the total of neither.
    if (window_.total > report_window_ms) {
      window_.previous_worst = window_.worst;
      window_.worst = required;
      window_.total = 0;
    } else {
      window_.total += required;
    }
  }

  frame = smooth(frame, fps);
  last_frame_end_ = now;
  return frame;
}

// Pacing mode 1: the cap ends min_frame_time_ms after the previous frame's end on the counter,
// decided on the counter alone (the millisecond clock's truncation would end frames up to 1 ms
// early), and the extra sleep follows it.
std::int64_t FrameTimeManager::precise_wait_us(std::int64_t now_us, std::int32_t min_frame_time_ms,
                                               std::uint32_t extra_ms) const {
  const std::int64_t cap_us = std::int64_t{min_frame_time_ms} * 1000;
  // A counter that ran back since the previous frame (the thread moved to a core whose counter is
  // behind) would put the cap's end far ahead: no cap wait lasts longer than the cap.
  const std::int64_t cap_left_us = std::clamp<std::int64_t>(last_frame_end_us_ + cap_us - now_us, 0, cap_us);
  return cap_left_us + std::int64_t{extra_ms} * 1000;
}

// Waits wait_us on the counter from start_us: sleeps all but the last spin_ms (and the fraction of
// a millisecond), reading the counter again after every sleep so an oversleep is never waited
// again, and spins the rest; a negative spin_ms spins the whole wait. Returns the last reading.
std::int64_t FrameTimeManager::wait_precisely(FrameClock& clock, std::int64_t start_us, std::int64_t wait_us,
                                              std::int32_t spin_ms) {
  std::int64_t waited_us = 0;
  std::int64_t reading = start_us;
  while (waited_us < wait_us) {
    const std::int64_t left_ms = (wait_us - waited_us) / 1000;
    std::int64_t slept_ms = 0;
    if (spin_ms >= 0 && left_ms > spin_ms) {
      slept_ms = left_ms - spin_ms;
      clock.sleep(static_cast<std::uint32_t>(slept_ms));
    } else {
      __builtin_ia32_pause();
    }
    const std::int64_t next = clock.now_us();
    // A counter that ran back (a sleep that woke on a core whose counter is behind) cannot tell
    // how long the sleep was: it counts as asked, so the wait still ends after its planned length.
    waited_us += next >= reading ? next - reading : slept_ms * 1000;
    reading = next;
  }
  return reading;
}

// Bit 0 of iSmoothMode: mean of the latest n frames instead of decay; bit 1: no spike damping.
// Every operand is non-negative, so the divisions truncate and halving is a shift.
std::int32_t FrameTimeManager::smooth(std::int32_t frame, settings::FPS_Management& fps) {
  std::int32_t n = fps.iSmoothFrames;
  const std::int32_t mode = fps.iSmoothMode;
  if (n < 2 || mode < 0 || mode > 3) return frame;
  if (smoothing_carry_ == -1) {
    if (n > smooth_frames_most) {
      n = smooth_frames_most;
      fps.iSmoothFrames = smooth_frames_most;
    }
    smoothing_carry_ = 16 * (n - 1);
  }
  const bool averaging = (mode & 1) != 0;
  const bool damping = (mode & 2) == 0;

  if (damping) {
    const std::int32_t average = (smoothing_carry_ + frame) / n;
    const std::int32_t limit = average + n + average / 4;
    if (frame > limit) frame = (frame + limit) >> 1;
  }
  smoothing_carry_ += frame;
  if (!averaging) {
    // The carry settles at n - 1 typical frames; each result is a 1/n share of it plus the frame.
    const std::int32_t result = smoothing_carry_ / n;
    smoothing_carry_ -= result;
    return result;
  }
  // The carry holds the latest n - 1 frames (the ring the latest 16), so the result is the mean of
  // the latest n; the remainder of the division is carried into the next frame instead of lost.
  smoothing_ring_[static_cast<std::uint32_t>(smoothing_count_) % 16] = frame;
  const std::int32_t total = smoothing_remainder_ + smoothing_carry_;
  const std::int32_t result = total / n;
  smoothing_remainder_ = total % n;
  ++smoothing_count_;
  smoothing_carry_ -= smoothing_ring_[static_cast<std::uint32_t>(smoothing_count_ - n) % 16];
  return result;
}

const char* format_frame_report(char* out, std::size_t size, std::int32_t min_frame_time_ms,
                                std::int32_t max_frame_time_ms, const FrameReport& report) {
  std::snprintf(out, size, "clamping:%3d to %3d / worst:%4d / actual:%3d / in-game:%3d / required:%3d",
                static_cast<int>(min_frame_time_ms), static_cast<int>(max_frame_time_ms),
                static_cast<int>(report.worst), static_cast<int>(report.actual),
                static_cast<int>(report.in_game), static_cast<int>(report.required));
  return out;
}

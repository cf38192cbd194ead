// manage_frame_time: the frame-time manager run on the real clock (timeGetTime, Sleep) with the
// settings globals, once per frame on the main thread. The arithmetic is in frame_time_manager.
#include "timing/frame_time.h"

#include <windows.h>

#include <mmsystem.h>

#include "config/settings.h"
#include "log/messages.h"
#include "patch/main_hook.h"
#include "timing/frame_time_manager.h"
#include "timing/main_thread_core.h"

namespace {

class SystemClock final : public FrameClock {
 public:
  std::uint32_t now() override { return timeGetTime(); }
  void sleep(std::uint32_t ms) override { main_thread_core::pacing_sleep(ms); }
  std::int64_t now_us() override {
    LARGE_INTEGER count;
    QueryPerformanceCounter(&count);
    return static_cast<std::int64_t>(static_cast<double>(count.QuadPart) * 1e6 / frequency());
  }

 private:
  static double frequency() {
    static const double per_second = [] {
      LARGE_INTEGER f;
      QueryPerformanceFrequency(&f);
      return static_cast<double>(f.QuadPart);
    }();
    return per_second;
  }
};

SystemClock system_clock;
FrameTimeManager manager;  // main thread only

}  // namespace

std::int32_t manage_frame_time() {
  const std::int32_t frame = manager.step(system_clock, settings::fps_management, settings::min_frame_time_ms,
                                          settings::max_frame_time_ms, main_thread_initialized);
  main_thread_core::pacing_returned();
  if (manager.reported()) {
    char line[192];
    console_message("%s", format_frame_report(line, sizeof line, settings::min_frame_time_ms,
                                              settings::max_frame_time_ms, manager.report()));
  }
  return frame;
}

// The main hook: the game's DirectInput8Create import is replaced so that its system mouse comes
// back wrapped, and the mouse's per-frame poll runs main_hook_callback. Everything here runs on the
// game's main thread: install_main_hook during load, the rest once per frame.
#include "patch/main_hook.h"

#include <windows.h>

#include <mmsystem.h>

#include "config/settings.h"
#include "log/debug_log.h"
#include "log/messages.h"
#include "patch/direct_input_wrappers.h"
#include "patch/site_guard.h"
#include "platform/host.h"
#include "timing/frame_time.h"

bool main_thread_initialized = false;

namespace {

// Read from the import slot before it is replaced, whatever the hook point.
DirectInput8CreateFn real_direct_input8_create = nullptr;
PatchCheckSchedule patch_checks;  // main thread only

HRESULT WINAPI FakeDirectInput8Create(HINSTANCE instance, DWORD version, REFIID id, LPVOID* out,
                                      LPUNKNOWN outer) {
  return create_fake_direct_input(real_direct_input8_create, main_hook_callback, instance, version, id, out,
                                  outer);
}

}  // namespace

void install_main_hook() {
  const std::int32_t hook_point = settings::master.iMainHookPoint;
  // A proxy DLL's or another plug-in's DirectInput8Create is called through, so both keep working.
  real_direct_input8_create = reinterpret_cast<DirectInput8CreateFn>(
      hook_point == 1 ? read_import_slot("DirectInput8Create", host::slot::DirectInput8Create)
                      : *reinterpret_cast<const std::uint32_t*>(host::slot::DirectInput8Create));
  if (hook_point == 1) {
    log_message("hook point %d: using DX8 mouse code", 1);
    patch_import_slot("DirectInput8Create", host::slot::DirectInput8Create,
                      reinterpret_cast<std::uintptr_t>(&FakeDirectInput8Create));
  } else if (hook_point == 0) {
    log_message("hook point %d: no main hook used", 0);
  } else {
    log_message("Unrecognized hook point %d; no main hook; some features will not work",
                static_cast<int>(hook_point));
  }
  const std::int32_t pacing = settings::fps_management.iPacingMode;
  if (!settings::master.bManageFPS || pacing == 0) return;
  if (pacing == 1)
    log_message("pacing mode 1: the frame cap is timed on the performance counter");
  else
    log_message("Unrecognized pacing mode %d; frames are paced as by default", static_cast<int>(pacing));
}

void main_hook_callback() {
  // Plug-ins loaded after Vorlane may have written over its sites: looked at, never changed.
  if (const char* moment = patch_checks.due(timeGetTime())) check_patched_sites(moment);
  frame_step();
  if (!settings::master.bManageFPS) return;
  const std::int32_t frame_time_ms = manage_frame_time();
  // Without slow motion the game measures its own frame time; the manager only paced the frame.
  if (settings::fps_management.bAllowSlowMotion)
    *reinterpret_cast<float*>(host::data::frame_time) = static_cast<float>(frame_time_ms);
}

void frame_step() {
  if (main_thread_initialized) {
    flush_console_queue();
    return;
  }
  // The accessor asked with 0 returns null until the game's console exists; probe again next frame.
  const auto console_manager = reinterpret_cast<host::ConsoleManagerFn>(host::code::console_manager);
  if (!console_manager(0)) return;
  main_thread_initialized = true;
  initialize2();  // the queue waits for the next frame
}

void initialize2() {
  // Other threads may be logging: the writer's flush switch changes under the lock that serialises them.
  enter_message_lock();
  DebugLog::set_auto_flush(settings::master.bFlushLog);
  leave_message_lock();
  log_message("initialize2() running in thread %x, renderer at %08X",
              static_cast<unsigned>(GetCurrentThreadId()),
              static_cast<unsigned>(*reinterpret_cast<const std::uint32_t*>(host::data::renderer)));
}

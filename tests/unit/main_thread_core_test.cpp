// The kept core and the main thread's priority through the plug-in's import cells: the system calls
// it makes (which thread, which mask, which priority, how many a frame) on scripted process masks,
// with real threads that get their records after the option took effect, threads with masks of
// their own, threads that end, and too few cores.
#include "timing/main_thread_core.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "config/settings.h"
#include "locks/per_thread.h"
#include "support/import_cell.h"

extern "C" void* mtc_import_SetThreadAffinityMask asm("__imp__SetThreadAffinityMask@8");
extern "C" void* mtc_import_GetProcessAffinityMask asm("__imp__GetProcessAffinityMask@12");
extern "C" void* mtc_import_SetThreadPriority asm("__imp__SetThreadPriority@8");
extern "C" void* mtc_import_Sleep asm("__imp__Sleep@4");

namespace {

// The system as the fixture scripts it: one process mask, a mask per thread id (the process's
// until set), and every call in order.
struct ScriptedSystem {
  std::mutex lock;
  DWORD_PTR process = 0;
  std::map<DWORD, DWORD_PTR> masks;
  std::vector<std::string> calls;  // "mask <id> <mask>", "priority <id> <n>", "sleep <ms>"
  DWORD main_id = 0;

  DWORD_PTR mask_of(DWORD id) {
    const auto found = masks.find(id);
    return found == masks.end() ? process : found->second;
  }
};
ScriptedSystem scripted;

std::string id_text(DWORD id) {
  return id == scripted.main_id ? "main" : std::to_string(id);
}

DWORD_PTR WINAPI scripted_set_mask(HANDLE thread, DWORD_PTR mask) {
  std::lock_guard<std::mutex> hold(scripted.lock);
  const DWORD id = GetThreadId(thread);
  if ((mask & ~scripted.process) != 0 || mask == 0) return 0;
  const DWORD_PTR previous = scripted.mask_of(id);
  scripted.masks[id] = mask;
  char text[64];
  std::snprintf(text, sizeof text, "mask %s 0x%lx", id_text(id).c_str(), static_cast<unsigned long>(mask));
  scripted.calls.push_back(text);
  return previous;
}

BOOL WINAPI scripted_process_mask(HANDLE, PDWORD_PTR process, PDWORD_PTR system) {
  std::lock_guard<std::mutex> hold(scripted.lock);
  *process = scripted.process;
  *system = scripted.process;
  return TRUE;
}

BOOL WINAPI scripted_priority(HANDLE thread, int priority) {
  std::lock_guard<std::mutex> hold(scripted.lock);
  scripted.calls.push_back("priority " + id_text(GetThreadId(thread)) + " " + std::to_string(priority));
  return TRUE;
}

void WINAPI scripted_sleep(DWORD ms) {
  std::lock_guard<std::mutex> hold(scripted.lock);
  scripted.calls.push_back("sleep " + std::to_string(ms));
}

// A real thread that sets a mask of its own first (0: none), then gets its record, and then waits
// until told to end.
class RecordedThread {
 public:
  explicit RecordedThread(DWORD_PTR own_mask = 0) : own_mask_(own_mask) {
    release_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    recorded_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    handle_ = CreateThread(nullptr, 0, &RecordedThread::main, this, 0, &id_);
    WaitForSingleObject(recorded_, INFINITE);
  }
  ~RecordedThread() {
    end();
    CloseHandle(release_);
    CloseHandle(recorded_);
  }
  void end() {
    if (!handle_) return;
    SetEvent(release_);
    WaitForSingleObject(handle_, INFINITE);
    CloseHandle(handle_);
    handle_ = nullptr;
  }
  DWORD id() const { return id_; }

 private:
  static DWORD WINAPI main(void* self) {
    auto* t = static_cast<RecordedThread*>(self);
    if (t->own_mask_) SetThreadAffinityMask(GetCurrentThread(), t->own_mask_);
    PerThread::get();
    SetEvent(t->recorded_);
    WaitForSingleObject(t->release_, INFINITE);
    return 0;
  }
  DWORD_PTR own_mask_;
  HANDLE release_ = nullptr, recorded_ = nullptr, handle_ = nullptr;
  DWORD id_ = 0;
};

class MainThreadCore : public ::testing::Test {
 protected:
  void SetUp() override {
    PerThread::get();  // the test program's main thread holds serial 1
    std::lock_guard<std::mutex> hold(scripted.lock);
    scripted.masks.clear();
    scripted.calls.clear();
    scripted.main_id = GetCurrentThreadId();
  }
  void TearDown() override {
    main_thread_core::reset_for_tests();
    settings::fps_management = settings::FPS_Management{};
  }
  void install(DWORD_PTR process, std::int32_t core, std::int32_t priority = 0) {
    {
      std::lock_guard<std::mutex> hold(scripted.lock);
      scripted.process = process;
    }
    settings::fps_management.iMainThreadCore = core;
    settings::fps_management.iMainThreadPriority = priority;
    main_thread_core::install();
  }
  std::vector<std::string> take_calls() {
    std::lock_guard<std::mutex> hold(scripted.lock);
    std::vector<std::string> calls;
    calls.swap(scripted.calls);
    return calls;
  }
  DWORD_PTR mask_of(DWORD id) {
    std::lock_guard<std::mutex> hold(scripted.lock);
    return scripted.mask_of(id);
  }

  ImportCell set_mask_{mtc_import_SetThreadAffinityMask, reinterpret_cast<void*>(&scripted_set_mask)};
  ImportCell process_mask_{mtc_import_GetProcessAffinityMask,
                           reinterpret_cast<void*>(&scripted_process_mask)};
  ImportCell priority_{mtc_import_SetThreadPriority, reinterpret_cast<void*>(&scripted_priority)};
  ImportCell sleep_{mtc_import_Sleep, reinterpret_cast<void*>(&scripted_sleep)};
};

}  // namespace

// The player's mask decides: only its cores are used, the highest is kept, and with fewer than 3
// nothing is called at all. A thread's own mask loses only the kept core; one pinned to the kept
// core alone keeps it.
TEST_F(MainThreadCore, KeepsTheHighestCoreOfThePlayersMaskOffEveryThreadRecordedLater) {
  struct Case {
    DWORD_PTR process, own, expected;
    std::uint32_t kept;
  };
  const Case cases[] = {
      {0xF, 0, 0x7, 0x8},     // four cores
      {0x36, 0, 0x16, 0x20},  // the player's mask with holes: cores 1, 2, 4, 5
      {0xF, 0xC, 0x4, 0x8},   // a thread the game set to cores 2 and 3
      {0xF, 0x8, 0x8, 0x8},   // a thread the game pinned to the kept core
      {0xFFFF, 0, 0x7FFF, 0x8000},
      {0x3, 0, 0x3, 0},  // two cores: nothing
      {0x1, 0, 0x1, 0},  // one core: nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.process);
    SCOPED_TRACE(c.own);
    {
      std::lock_guard<std::mutex> hold(scripted.lock);
      scripted.masks.clear();  // a new process mask: every thread starts with it
    }
    install(c.process, main_thread_core::always);
    RecordedThread thread(c.own);
    EXPECT_EQ(mask_of(thread.id()), c.expected);
    EXPECT_EQ(mask_of(GetCurrentThreadId()), c.process);  // the main thread is never moved
    EXPECT_EQ(main_thread_core::counts().kept_core, c.kept);
    if (!c.kept) EXPECT_EQ(take_calls(), std::vector<std::string>{});
    take_calls();
    thread.end();
    main_thread_core::reset_for_tests();
  }
}

// While working: each frame gives every known thread its whole mask back for the pacing's sleep
// and takes the core again when the pacing returns: one call per thread per change, none for a
// second sleep in the same pacing.
TEST_F(MainThreadCore, WhileWorkingCostsOneCallPerKnownThreadPerChange) {
  install(0xF, main_thread_core::while_working);
  RecordedThread a, b;
  EXPECT_EQ(mask_of(a.id()), 0x7u);
  EXPECT_EQ(mask_of(b.id()), 0x7u);
  take_calls();
  for (int frame = 0; frame < 3; ++frame) {
    const main_thread_core::Counts before = main_thread_core::counts();
    main_thread_core::pacing_sleep(10);
    EXPECT_EQ(mask_of(a.id()), 0xFu);
    EXPECT_EQ(mask_of(b.id()), 0xFu);
    main_thread_core::pacing_sleep(1);
    main_thread_core::pacing_returned();
    EXPECT_EQ(mask_of(a.id()), 0x7u);
    EXPECT_EQ(mask_of(b.id()), 0x7u);
    EXPECT_EQ(main_thread_core::counts().affinity_calls - before.affinity_calls, 4u);
  }
  const std::vector<std::string> calls = take_calls();
  ASSERT_EQ(calls.size(), 3u * 6u);
  EXPECT_EQ(calls[2], "sleep 10");
  EXPECT_EQ(calls[3], "sleep 1");
  // A frame whose pacing never sleeps costs nothing.
  const main_thread_core::Counts before = main_thread_core::counts();
  main_thread_core::pacing_returned();
  EXPECT_EQ(main_thread_core::counts().affinity_calls, before.affinity_calls);
}

// Woken on core: the core goes back to the others for all but the sleep's last 2 ms, and is kept
// again before the main thread wakes.
TEST_F(MainThreadCore, WokenOnCoreTakesTheCoreBackBeforeTheSleepEnds) {
  install(0xF, main_thread_core::woken_on_core);
  RecordedThread a;
  take_calls();
  const std::string id = std::to_string(a.id());
  main_thread_core::pacing_sleep(12);
  main_thread_core::pacing_sleep(1);  // the pacing's spin-up sleep after it: the core stays kept
  main_thread_core::pacing_returned();
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"mask " + id + " 0xf", "sleep 10", "mask " + id + " 0x7",
                                                    "sleep 2", "sleep 1"}));
  main_thread_core::pacing_sleep(2);  // too short to split: given up for the whole sleep
  main_thread_core::pacing_returned();
  EXPECT_EQ(take_calls(),
            (std::vector<std::string>{"mask " + id + " 0xf", "sleep 2", "mask " + id + " 0x7"}));
}

// A thread that ends is dropped when the next thread is recorded: its handle is closed, so its id
// is free for the system to reuse and no later call goes to it. A mask the game gives a known
// thread later becomes its own.
TEST_F(MainThreadCore, EndedThreadsAreDroppedAndLaterMasksOfTheGameAreKept) {
  install(0xF, main_thread_core::while_working);
  RecordedThread ending;
  const DWORD ended_id = ending.id();
  ending.end();
  RecordedThread staying;
  EXPECT_EQ(main_thread_core::counts().known_threads, 1u);
  take_calls();
  main_thread_core::pacing_sleep(5);
  main_thread_core::pacing_returned();
  for (const std::string& call : take_calls())
    EXPECT_EQ(call.find("mask " + std::to_string(ended_id) + " "), std::string::npos) << call;

  // The game narrows the thread's mask while the core is kept: the next changes honour it.
  {
    std::lock_guard<std::mutex> hold(scripted.lock);
    scripted.masks[staying.id()] = 0x3;
  }
  main_thread_core::pacing_sleep(5);
  EXPECT_EQ(mask_of(staying.id()), 0x3u);
  main_thread_core::pacing_returned();
  EXPECT_EQ(mask_of(staying.id()), 0x3u);
}

// Priority: above normal at install; while working it drops to normal for the pacing's sleep and
// is raised when the pacing returns (two calls a frame); always: one call, none a frame.
TEST_F(MainThreadCore, PriorityIsRaisedWhileTheMainThreadWorksOrAlways) {
  install(0xF, main_thread_core::off, 1);
  main_thread_core::pacing_sleep(5);
  main_thread_core::pacing_returned();
  EXPECT_EQ(take_calls(),
            (std::vector<std::string>{"priority main 1", "priority main 0", "sleep 5", "priority main 1"}));
  main_thread_core::reset_for_tests();
  install(0xF, main_thread_core::off, 2);
  main_thread_core::pacing_sleep(5);
  main_thread_core::pacing_returned();
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"priority main 1", "sleep 5"}));
  main_thread_core::reset_for_tests();
  install(0xF, main_thread_core::off, 0);
  main_thread_core::pacing_sleep(5);
  main_thread_core::pacing_returned();
  EXPECT_EQ(take_calls(), std::vector<std::string>{"sleep 5"});
}

// The looping thread calls the site as the game's code would, so once the site is hooked every
// call runs through its wrapper, also while the plug-in is still hooking the other sites.
#include "live_call_sites.h"

#include <atomic>
#include <cstdint>

#include "image.h"
#include "platform/host.h"
#include "results.h"

namespace live_call_sites {
namespace {

constexpr std::uintptr_t site_stride = 8;

std::atomic<bool> stop{false};
HANDLE first_call = nullptr;
long calls = 0;

DWORD WINAPI loop(void*) {
  const auto site = reinterpret_cast<void(__cdecl*)()>(host::model::many_calls_first);
  site();
  calls = 1;
  SetEvent(first_call);
  while (!stop.load(std::memory_order_acquire)) {
    site();
    ++calls;
  }
  site();  // one more, after the load
  ++calls;
  return 0;
}

}  // namespace

void emit() {
  CodeEmitter("many_calls_target", host::model::many_calls_target).ret();
  CodeEmitter sites("many_calls", host::model::many_calls_first);
  for (int i = 0; i < host::model::many_calls; ++i)
    sites.org(host::model::many_calls_first + site_stride * i).call(host::model::many_calls_target).ret();
}

HANDLE start() {
  first_call = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread = first_call ? CreateThread(nullptr, 0, &loop, nullptr, 0, nullptr) : nullptr;
  if (!thread) fail("cannot start the live call site thread (error %lu)", GetLastError());
  WaitForSingleObject(first_call, INFINITE);
  return thread;
}

void finish(HANDLE thread) {
  stop.store(true, std::memory_order_release);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  CloseHandle(first_call);
  record("live_calls %ld", calls);
}

}  // namespace live_call_sites

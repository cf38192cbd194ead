// The entry of both test programs. Under Wine 8 a process that ends while one of its threads is
// still starting is killed by SIGSEGV (Wine's signal handler runs on the new thread before its
// thread block is set up). GoogleTest starts such a thread itself: the first gtest thread-local
// of a thread (a SCOPED_TRACE, a failed expectation) starts a watcher thread that waits for that
// thread's end. So the program starts the main thread's watcher before the tests, and neither
// begins the tests nor ends while any thread of it has not yet reached its thread attach.
#include <gtest/gtest.h>
#include <windows.h>

#include <tlhelp32.h>

#include <atomic>
#include <cstdio>

namespace {

constexpr int most_threads = 256;
std::atomic<DWORD> started_threads[most_threads];
std::atomic<int> started_count{0};

void NTAPI on_thread_event(PVOID, DWORD reason, PVOID) {
  if (reason != DLL_THREAD_ATTACH && reason != DLL_PROCESS_ATTACH) return;
  const int index = started_count.fetch_add(1);
  if (index < most_threads) started_threads[index] = GetCurrentThreadId();
}

bool has_started(DWORD thread_id) {
  const int count = started_count.load();
  for (int i = 0; i < count && i < most_threads; ++i)
    if (started_threads[i] == thread_id) return true;
  return false;
}

// Threads of this process that exist but have not yet run their attach callbacks.
int threads_still_starting() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  int starting = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == GetCurrentProcessId() && !has_started(entry.th32ThreadID)) ++starting;
  CloseHandle(snapshot);
  return starting;
}

void wait_until_every_thread_has_started() {
  for (int waited_ms = 0; threads_still_starting() > 0; ++waited_ms) {
    if (waited_ms == 10000) {
      std::fprintf(stderr, "tests: a thread did not start within 10 s\n");
      return;
    }
    Sleep(1);
  }
}

}  // namespace

// The image's TLS callbacks run on every thread before its start routine.
extern "C" __attribute__((section(".CRT$XLY"), used)) const PIMAGE_TLS_CALLBACK thread_event_callback =
    on_thread_event;

int main(int argc, char** argv) {
  // The main thread attached before the callback list could record it.
  started_threads[started_count.fetch_add(1)] = GetCurrentThreadId();
  ::testing::InitGoogleTest(&argc, argv);
  { SCOPED_TRACE("starts the main thread's watcher"); }
  wait_until_every_thread_has_started();
  const int result = RUN_ALL_TESTS();
  wait_until_every_thread_has_started();
  return result;
}

// Each thread keeps its own live blocks (a random walk between 0 and live_limit) and an inbox that
// other threads hand blocks to. Per operation: 2% reallocate, 5% hand a block to another thread,
// the rest allocate or free; sizes 60% 8-64 bytes, 30% 65-512, 9% 513-2048, 1% 2049-16384. Time
// spent in operations on blocks above 2048 bytes is measured apart (the share served by fallbacks).
#include "heap_stress.h"

#include <windows.h>

#include <psapi.h>

#include <cstdint>
#include <vector>

#include "memory_heap.h"
#include "results.h"

namespace heap_stress {
namespace {

constexpr std::size_t live_limit = 2000;
constexpr std::uint32_t large_threshold = 2048;

struct Block {
  void* address;
  std::uint32_t size;
  std::uint32_t seed;
};

struct Inbox {
  CRITICAL_SECTION lock;
  std::vector<Block> blocks;
};

struct Worker {
  int index;
  int operations;
  std::uint32_t random;
  std::vector<Block> live;
  std::vector<Block> drained;
  std::uint64_t calls = 0;
  std::uint32_t corrupt = 0, misaligned = 0, failed = 0;
  std::int64_t large_ticks = 0, busy_ticks = 0;
};

std::vector<Inbox*> inboxes;
std::vector<Worker*> workers;

std::uint32_t next_random(std::uint32_t& state) {
  state ^= state << 13;  // xorshift32
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

std::uint32_t draw_size(std::uint32_t& random) {
  const std::uint32_t bucket = next_random(random) % 100;
  const std::uint32_t r = next_random(random);
  if (bucket < 60) return 8 + r % 57;
  if (bucket < 90) return 65 + r % 448;
  if (bucket < 99) return 513 + r % 1536;
  return 2049 + r % 14336;
}

std::int64_t now_ticks() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

// Runs one heap call, timing it apart when it touches a block above the threshold.
template <class Call>
auto timed_call(Worker& w, std::uint32_t size, Call call) {
  ++w.calls;
  if (size <= large_threshold) return call();
  const std::int64_t start = now_ticks();
  auto result = call();
  w.large_ticks += now_ticks() - start;
  return result;
}

void check_and_free(Worker& w, const Block& block) {
  if (!memory_heap::payload_intact(block.address, block.size, block.seed)) ++w.corrupt;
  timed_call(w, block.size, [&] {
    memory_heap::free(block.address);
    return 0;
  });
}

void allocate_one(Worker& w) {
  const std::uint32_t size = draw_size(w.random);
  void* address = timed_call(w, size, [&] { return memory_heap::allocate(size); });
  if (!address) {
    ++w.failed;
    return;
  }
  if (reinterpret_cast<std::uintptr_t>(address) & 7) ++w.misaligned;
  const std::uint32_t seed = next_random(w.random);
  memory_heap::fill_payload(address, size, seed);
  w.live.push_back({address, size, seed});
}

Block take_random(Worker& w) {
  const std::size_t at = next_random(w.random) % w.live.size();
  const Block block = w.live[at];
  w.live[at] = w.live.back();
  w.live.pop_back();
  return block;
}

void reallocate_one(Worker& w) {
  Block& block = w.live[next_random(w.random) % w.live.size()];
  if (!memory_heap::payload_intact(block.address, block.size, block.seed)) ++w.corrupt;
  const std::uint32_t size = draw_size(w.random);
  const std::uint32_t timed_size = size > block.size ? size : block.size;
  void* moved = timed_call(w, timed_size, [&] { return memory_heap::reallocate(block.address, size); });
  if (!moved) {
    ++w.failed;  // the old block is still allocated and unchanged
    return;
  }
  if (reinterpret_cast<std::uintptr_t>(moved) & 7) ++w.misaligned;
  const std::uint32_t kept = size < block.size ? size : block.size;
  if (!memory_heap::payload_intact(moved, kept, block.seed)) ++w.corrupt;
  block.address = moved;
  block.size = size;
  block.seed = next_random(w.random);
  memory_heap::fill_payload(moved, size, block.seed);
}

void hand_over(Worker& w, int thread_count) {
  const Block block = take_random(w);
  if (thread_count == 1) {
    check_and_free(w, block);
    return;
  }
  const int to = (w.index + 1 + static_cast<int>(next_random(w.random) % (thread_count - 1))) % thread_count;
  Inbox& inbox = *inboxes[to];
  EnterCriticalSection(&inbox.lock);
  inbox.blocks.push_back(block);
  LeaveCriticalSection(&inbox.lock);
}

void drain_inbox(Worker& w) {
  Inbox& inbox = *inboxes[w.index];
  EnterCriticalSection(&inbox.lock);
  w.drained.swap(inbox.blocks);
  LeaveCriticalSection(&inbox.lock);
  for (const Block& block : w.drained) check_and_free(w, block);
  w.drained.clear();
}

DWORD WINAPI work(void* argument) {
  Worker& w = *static_cast<Worker*>(argument);
  const int thread_count = static_cast<int>(workers.size());
  const std::int64_t start = now_ticks();
  for (int op = 0; op < w.operations; ++op) {
    if ((op & 63) == 0) drain_inbox(w);
    const std::uint32_t choice = next_random(w.random) % 100;
    if (choice < 2 && !w.live.empty()) {
      reallocate_one(w);
    } else if (choice < 7 && !w.live.empty()) {
      hand_over(w, thread_count);
    } else if (w.live.empty() || (w.live.size() < live_limit && (next_random(w.random) & 1))) {
      allocate_one(w);
    } else {
      check_and_free(w, take_random(w));
    }
  }
  for (const Block& block : w.live) check_and_free(w, block);
  w.live.clear();
  w.busy_ticks = now_ticks() - start;
  return 0;
}

}  // namespace

void run(const Options& options) {
  const int thread_count = options.heap_stress_threads;
  for (int i = 0; i < thread_count; ++i) {
    inboxes.push_back(new Inbox);
    // Result ignored on purpose: it cannot fail on the systems the game supports.
    InitializeCriticalSectionAndSpinCount(&inboxes.back()->lock, 4000);
    Worker* w = new Worker;
    w->index = i;
    w->operations = options.heap_stress_operations;
    w->random = (options.seed * 2654435761u) ^ (0x9E3779B9u * (i + 1)) | 1;
    w->live.reserve(live_limit + 1);
    workers.push_back(w);
  }
  std::vector<HANDLE> threads;
  const std::int64_t start = now_ticks();
  for (Worker* w : workers) {
    HANDLE thread = CreateThread(nullptr, 0, work, w, 0, nullptr);
    if (!thread) fail("heap_stress: CreateThread failed");
    threads.push_back(thread);
  }
  if (WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, INFINITE) ==
      WAIT_FAILED)
    fail("heap_stress: waiting for the threads failed");
  const std::int64_t end = now_ticks();
  // Blocks handed over after their receiver finished: the main thread frees them.
  Worker rest{};
  rest.index = 0;
  for (int i = 0; i < thread_count; ++i) {
    rest.index = i;
    drain_inbox(rest);
  }
  std::uint64_t calls = rest.calls;
  std::uint32_t corrupt = rest.corrupt, misaligned = 0, failed = 0;
  std::int64_t large = rest.large_ticks, busy = 0;
  for (Worker* w : workers) {
    calls += w->calls;
    corrupt += w->corrupt;
    misaligned += w->misaligned;
    failed += w->failed;
    large += w->large_ticks;
    busy += w->busy_ticks;
  }
  for (HANDLE thread : threads) CloseHandle(thread);  // result ignored: the handles are the double's own
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  const double seconds = static_cast<double>(end - start) / frequency.QuadPart;
  PROCESS_MEMORY_COUNTERS memory{};
  memory.cb = sizeof memory;
  // Result ignored on purpose: on failure the counters stay 0 and the record says so.
  GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory);
  record(
      "heap_stress threads %d operations %llu corrupt %u misaligned %u failed %u seconds %.3f ops_per_second "
      "%.0f "
      "peak_working_set_kb %lu peak_private_kb %lu large_share %.3f",
      thread_count, static_cast<unsigned long long>(calls), corrupt, misaligned, failed, seconds,
      calls / (seconds > 0 ? seconds : 1e-9), static_cast<unsigned long>(memory.PeakWorkingSetSize / 1024),
      static_cast<unsigned long>(memory.PeakPagefileUsage / 1024),
      busy > 0 ? static_cast<double>(large) / static_cast<double>(busy) : 0.0);
}

}  // namespace heap_stress

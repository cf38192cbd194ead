// Round after round the maker thread makes a critical section in fresh memory, alternating the
// game's two creation sites; both threads bump its counter inside it; the partner holds it once
// more while the maker waits on it, and the maker deletes it as soon as it got it and left. The
// deleted section's memory is filled and kept for a while: a write into it after the delete (a
// leave still running on the other thread) shows as a changed byte. Now and then a round brings a
// new light critical section (zeroed memory, first entered by both threads at once), freed after
// the round; their number is paced over the run, far below the plug-in's slot table.
#include "soak_churn.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

#include "game_clock.h"
#include "light_critical_section.h"
#include "locks.h"
#include "results.h"

namespace soak_churn {
namespace {

constexpr int bumps_per_round = 64;
constexpr std::uint64_t hold_cycles = 200;          // inside each section, between read and write
constexpr std::uint64_t last_hold_cycles = 100000;  // the partner's last hold, while the maker waits
constexpr int light_budget = 8192;                  // new light critical sections over a run at most
constexpr double light_interval_ms = 100;           // and at most ten a second
constexpr int quarantine_size = 16;
constexpr std::uint8_t deleted_byte = 0xDD;
constexpr DWORD spin_counts[] = {0, 1000, 4000};  // 0: InitializeCriticalSection's site

std::uint64_t cycles() {
  return __builtin_ia32_rdtsc();
}

void spin_cycles(std::uint64_t count) {
  const std::uint64_t start = cycles();
  while (cycles() - start < count) __builtin_ia32_pause();
}

struct ChurnLight {
  light_cs::Record record;  // first: the sites pass the record, the work casts it back
  volatile std::uint32_t counter;
};

// Written by the maker before it signals begin_round, read by both threads during the round; the
// counters change only inside their locks.
struct Round {
  CRITICAL_SECTION* cs;  // null: the partner ends
  volatile std::uint32_t counter;
  ChurnLight* light;                  // null on most rounds
  std::uint32_t partner_light_bumps;  // written by the partner before partner_done
};
Round round;

struct Counts {
  std::uint64_t cs_made = 0, cs_spin = 0, cs_ops = 0, cs_wrong = 0, touched_after_delete = 0;
  std::uint64_t lcs_made = 0, lcs_ops = 0, lcs_wrong = 0;
};
Counts counts;  // the maker's only, read after the join

HANDLE begin_round, partner_inside, partner_done;
HANDLE threads[2];
std::atomic<bool> stop{false};
double next_light_ms = 0, light_step_ms = light_interval_ms;

void bump(volatile std::uint32_t& counter, std::uint64_t hold) {
  const std::uint32_t seen = counter;
  spin_cycles(hold);
  counter = seen + 1;
}

void __cdecl bump_light(light_cs::Record* lock) {
  bump(reinterpret_cast<ChurnLight*>(lock)->counter, hold_cycles);
}

// Both threads: bumps of the round's critical section and, every fourth, of its light one.
std::uint32_t hammer(light_cs::Site site) {
  std::uint32_t light_bumps = 0;
  for (int k = 0; k < bumps_per_round; ++k) {
    locks::enter(round.cs);
    bump(round.counter, hold_cycles);
    locks::leave(round.cs);
    if (round.light && k % 4 == 0) {
      light_cs::run_site(site, &round.light->record, bump_light);
      ++light_bumps;
    }
  }
  return light_bumps;
}

DWORD WINAPI partner_main(void*) {
  for (;;) {
    WaitForSingleObject(begin_round, INFINITE);
    if (!round.cs) return 0;
    round.partner_light_bumps = hammer(light_cs::Site::other);
    locks::enter(round.cs);
    bump(round.counter, 0);
    SetEvent(partner_inside);
    spin_cycles(last_hold_cycles);
    locks::leave(round.cs);
    SetEvent(partner_done);
  }
}

CRITICAL_SECTION* quarantine[quarantine_size];

// Frees the oldest deleted section kept, after checking that nothing wrote into it since.
void retire(CRITICAL_SECTION* deleted, std::uint32_t n) {
  CRITICAL_SECTION*& kept = quarantine[n % quarantine_size];
  if (kept) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(kept);
    for (std::size_t i = 0; i < sizeof *kept; ++i)
      if (bytes[i] != deleted_byte) {
        ++counts.touched_after_delete;
        break;
      }
    ::operator delete(kept);
  }
  kept = deleted;
}

ChurnLight* light_if_due() {
  if (counts.lcs_made >= light_budget || game_clock::now_ms() < next_light_ms) return nullptr;
  next_light_ms += light_step_ms;
  ++counts.lcs_made;
  return new ChurnLight();  // owner and count 0: a lock never entered
}

DWORD WINAPI maker_main(void*) {
  std::uint32_t n = 0;
  // At least one round of each creation site, however soon the run ends.
  for (; n < 3 || !stop.load(std::memory_order_relaxed); ++n) {
    auto* cs = static_cast<CRITICAL_SECTION*>(::operator new(sizeof(CRITICAL_SECTION)));
    const DWORD spin = spin_counts[n % (sizeof spin_counts / sizeof spin_counts[0])];
    if (spin == 0) {
      locks::create(cs);
    } else {
      // Result ignored on purpose: it is TRUE on every system the game supports.
      locks::create(cs, spin);
      ++counts.cs_spin;
    }
    ++counts.cs_made;
    round.cs = cs;
    round.counter = 0;
    round.light = light_if_due();
    SetEvent(begin_round);
    const std::uint32_t light_bumps = hammer(light_cs::Site::memory_pool);
    WaitForSingleObject(partner_inside, INFINITE);
    locks::enter(cs);  // taken when the partner leaves
    bump(round.counter, 0);
    locks::leave(cs);
    locks::destroy(cs);  // the partner's leave may not have returned yet
    std::memset(static_cast<void*>(cs), deleted_byte, sizeof *cs);
    retire(cs, n);
    WaitForSingleObject(partner_done, INFINITE);

    const std::uint32_t expected = 2 * bumps_per_round + 2;
    counts.cs_ops += expected;
    if (round.counter != expected) ++counts.cs_wrong;
    if (round.light) {
      const std::uint32_t light_expected = light_bumps + round.partner_light_bumps;
      counts.lcs_ops += light_expected;
      if (round.light->counter != light_expected) ++counts.lcs_wrong;
      delete round.light;
    }
  }
  round.cs = nullptr;
  SetEvent(begin_round);
  for (std::uint32_t k = 0; k < quarantine_size; ++k) retire(nullptr, n + k);
  return 0;
}

HANDLE event() {
  HANDLE made = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!made) fail("soak: CreateEvent failed");
  return made;
}

}  // namespace

void start(int seconds) {
  begin_round = event();
  partner_inside = event();
  partner_done = event();
  const double budget_step = seconds * 1000.0 / light_budget;
  light_step_ms = budget_step > light_interval_ms ? budget_step : light_interval_ms;
  next_light_ms = game_clock::now_ms();
  threads[0] = CreateThread(nullptr, 0, maker_main, nullptr, 0, nullptr);
  threads[1] = CreateThread(nullptr, 0, partner_main, nullptr, 0, nullptr);
  if (!threads[0] || !threads[1]) fail("soak: CreateThread failed");
}

void finish(bool& pass) {
  stop.store(true, std::memory_order_relaxed);  // the join below orders everything after it
  if (WaitForMultipleObjects(2, threads, TRUE, INFINITE) == WAIT_FAILED)
    fail("soak: waiting for the churn failed");
  for (HANDLE handle : {threads[0], threads[1], begin_round, partner_inside, partner_done})
    CloseHandle(handle);
  const Counts& c = counts;
  record(
      "soak_churn cs_made %llu cs_spin %llu cs_ops %llu cs_wrong %llu touched_after_delete %llu lcs_made "
      "%llu "
      "lcs_ops %llu lcs_wrong %llu",
      static_cast<unsigned long long>(c.cs_made), static_cast<unsigned long long>(c.cs_spin),
      static_cast<unsigned long long>(c.cs_ops), static_cast<unsigned long long>(c.cs_wrong),
      static_cast<unsigned long long>(c.touched_after_delete), static_cast<unsigned long long>(c.lcs_made),
      static_cast<unsigned long long>(c.lcs_ops), static_cast<unsigned long long>(c.lcs_wrong));
  pass = pass && c.cs_made > 0 && c.cs_wrong == 0 && c.touched_after_delete == 0 && c.lcs_wrong == 0;
}

}  // namespace soak_churn

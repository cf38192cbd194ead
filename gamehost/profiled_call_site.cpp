// The profiled call sites' game code and the threads that call them. The timed function spins on
// the performance counter for the microseconds it is given (fastcall, in ECX), so its cost is known
// whatever the load; what each call really took is measured around the caller.
#include "profiled_call_site.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "image.h"
#include "nested_call_sites.h"
#include "results.h"

namespace profiled_call_site {
namespace {

// cdecl(microseconds): mov ecx,[esp+4] (4 bytes), then the call at timed_work_call.
constexpr std::uintptr_t timed_work_caller = host::model::timed_work_call - 4;
// Called with ECX and EDX set; its first instruction is the call at register_probe_call.
constexpr std::uintptr_t register_probe_caller = host::model::register_probe_call;
// The code the sites occupy, whose bytes report() compares with their copy from before the load.
constexpr struct {
  std::uintptr_t first, end;
} code_ranges[] = {{timed_work_caller & ~0xFFu, host::model::mov_then_ret + 0x100},
                   {host::model::call_after_long_padding & ~0xFFu, host::model::call_after_nop_fill + 0x100}};

constexpr std::uint32_t probe_ecx = 0x11111111, probe_edx_in = 0x22222222;
constexpr std::uint32_t probe_eax = 0x33333333, probe_edx_out = 0x44444444;
constexpr std::uint32_t last_error_before = 0xC0DE1234, last_error_set = 0x5EED0001;
const float probe_st0 = 2.5f;

// Filled by the emitted machine code through absolute addresses, so the object must have static
// storage.
struct Seen {
  std::uint32_t ecx, edx, last_error;
} seen;

std::vector<std::vector<std::uint8_t>> code_before;

double now_ms() {
  LARGE_INTEGER counter, frequency;
  QueryPerformanceCounter(&counter);
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(counter.QuadPart) * 1e3 / static_cast<double>(frequency.QuadPart);
}

// The deadline is taken on entry: 1000 microseconds add 1.0 to the millisecond clock.
__attribute__((fastcall)) void timed_work(std::uint32_t microseconds) {
  const double end = now_ms() + microseconds / 1e3;
  while (now_ms() < end) __builtin_ia32_pause();
}

std::uint32_t address_of(const void* cell) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(cell));
}

// ECX and EDX are stored first, before anything overwrites them. EAX then serves as scratch for
// the old last-error value and gets its return pattern afterwards. The final fld leaves one value
// on the x87 stack, which the caller has to pop.
void emit_register_probe() {
  CodeEmitter("register_probe", host::model::register_probe)
      .bytes({0x89, 0x0D})
      .dword(address_of(&seen.ecx))  // mov [seen.ecx],ecx
      .bytes({0x89, 0x15})
      .dword(address_of(&seen.edx))                 // mov [seen.edx],edx
      .bytes({0x64, 0xA1, 0x34, 0x00, 0x00, 0x00})  // mov eax,fs:[34h] (last-error)
      .bytes({0xA3})
      .dword(address_of(&seen.last_error))                // mov [seen.last_error],eax
      .bytes({0x64, 0xC7, 0x05, 0x34, 0x00, 0x00, 0x00})  // mov dword fs:[34h],imm32
      .dword(last_error_set)
      .bytes({0xB8})
      .dword(probe_eax)  // mov eax,imm32
      .bytes({0xBA})
      .dword(probe_edx_out)  // mov edx,imm32
      .bytes({0xD9, 0x05})
      .dword(address_of(&probe_st0))  // fld dword [probe_st0]
      .ret();
}

// Decodes a five-byte relative call, whose displacement counts from the next instruction: a call
// at 1000h with displacement 20h goes to 1025h. The opcode is not checked, so the result has
// meaning only for an E8 or E9 byte; report() prints that byte alongside.
std::uint32_t call_target(std::uintptr_t call) {
  std::int32_t displacement;
  std::memcpy(&displacement, reinterpret_cast<const void*>(call + 1), sizeof displacement);
  return static_cast<std::uint32_t>(call + 5 + displacement);
}

// One per thread. Each thread appends to its own durations_ms without a lock, and the main thread
// reads them after the workers have ended.
struct ThreadCalls {
  bool main;
  int calls;  // workers: how many to make
  std::vector<double> durations_ms;
};

constexpr std::uint32_t cost_us = 1000;
constexpr int worker_count = 3;
constexpr int worker_calls = 64;
constexpr int main_pause_ms = 20;
constexpr int prefix_step = 32;

void timed_call(ThreadCalls& calls) {
  const double start = now_ms();
  call_timed_work(cost_us);
  // The elapsed time is computed before push_back runs, so growing the vector is not counted in
  // this call.
  calls.durations_ms.push_back(now_ms() - start);
}

DWORD WINAPI worker(void* parameter) {
  auto* calls = static_cast<ThreadCalls*>(parameter);
  for (int i = 0; i < calls->calls; ++i) timed_call(*calls);
  return 0;
}

void record_thread(int index, const ThreadCalls& calls) {
  double sum = 0;
  // Sums are cumulative: 70 calls give prefix records at 32 and 64, then the thread record covers
  // all 70.
  for (std::size_t i = 0; i < calls.durations_ms.size(); ++i) {
    sum += calls.durations_ms[i];
    if ((i + 1) % prefix_step == 0) record("profiled_prefix %d %u %.4f", index, unsigned(i + 1), sum);
  }
  record("profiled_thread %d %s %u %.4f", index, calls.main ? "main" : "worker",
         unsigned(calls.durations_ms.size()), sum);
}

void run_profiled_calls(int duration_ms) {
  // Sized once before any thread starts: the workers hold pointers to elements, which a later
  // reallocation would invalidate. Element 0 belongs to the main thread.
  std::vector<ThreadCalls> threads(worker_count + 1);
  threads[0].main = true;
  HANDLE handles[worker_count];
  for (int i = 1; i <= worker_count; ++i) {
    threads[i] = ThreadCalls{false, worker_calls, {}};
    handles[i - 1] = CreateThread(nullptr, 0, &worker, &threads[i], 0, nullptr);
    if (!handles[i - 1]) fail("cannot start a profiled-call worker (error %lu)", GetLastError());
  }
  HANDLE nested = nested_call_sites::start();
  const double end = now_ms() + duration_ms;
  while (now_ms() < end) {
    timed_call(threads[0]);
    Sleep(main_pause_ms);
  }
  // The workers write into the local vector, so they must end before it is read or destroyed.
  WaitForMultipleObjects(worker_count, handles, TRUE, INFINITE);
  for (HANDLE handle : handles) CloseHandle(handle);
  nested_call_sites::finish(nested);
  record("profiled_calls %d %u", worker_count + 1, cost_us);
  for (int i = 0; i <= worker_count; ++i) record_thread(i, threads[i]);
}

// Bits 11 to 13 of the status word hold the stack top, which each push lowers by one modulo 8: a
// value left behind on an empty stack turns 0 into 7.
std::uint32_t x87_top() {
  std::uint16_t status;
  asm volatile("fnstsw %0" : "=m"(status));
  return (status >> 11) & 7;
}

void run_register_probe() {
  const std::uint32_t top_before = x87_top();
  call_timed_work(1);
  const std::uint32_t top_after = x87_top();
  std::uint32_t ecx = probe_ecx, edx = probe_edx_in, eax;
  float st0;
  // Set directly before the call and read directly after it, so that no other API call made here
  // can change the value in between.
  SetLastError(last_error_before);
  // The =t output tells the compiler that the call leaves a float in ST0, so it pops it. ESI
  // carries the address because EAX, ECX and EDX are taken by the probe.
  asm volatile("call *%[site]"
               : "=a"(eax), "+c"(ecx), "+d"(edx), "=t"(st0)
               : [site] "S"(register_probe_caller)
               : "memory", "cc");
  const std::uint32_t last_error_after = GetLastError();
  record("register_probe %08X %08X %08X %08X %08X %g %08X", unsigned(seen.ecx), unsigned(seen.edx),
         unsigned(seen.last_error), unsigned(eax), unsigned(edx), static_cast<double>(st0),
         unsigned(last_error_after));
  record("x87_top %u %u", unsigned(top_before), unsigned(top_after));
}

// Calls of recursive_work with depth 1: one call through its call site, which returns at once.
void run_call_overhead(int calls) {
  const auto once =
      reinterpret_cast<void(__attribute__((fastcall))*)(std::uint32_t)>(host::model::recursive_work);
  std::vector<double> rounds;
  for (int round = 0; round < 7; ++round) {
    const double start = now_ms();
    for (int i = 0; i < calls; ++i) once(1);
    // Milliseconds to nanoseconds per call: 0.05 ms for 1000 calls is 50 ns. run() lets no zero
    // count through.
    rounds.push_back((now_ms() - start) * 1e6 / calls);
  }
  std::sort(rounds.begin(), rounds.end());
  record("call_overhead %d %.1f", calls, rounds[rounds.size() / 2]);
}

// The game's compiler starts each routine at a 16-byte boundary and fills the bytes before it with
// int3 (CC); these five routines sit as it would put them.
void emit_instruction_boundaries() {
  CodeEmitter code("instruction_boundaries", host::model::mov_then_ret - 16);
  const auto int3_up_to = [&code](std::uintptr_t address) {
    while (code.here() < address) code.bytes({0xCC});
  };
  int3_up_to(host::model::mov_then_ret);
  code.bytes({0xB8, 0xE8, 0x34, 0x12, 0x7F}).ret();  // mov eax,7F1234E8h; ret
  int3_up_to(host::model::mov_add_then_ret);
  code.bytes({0xB8, 0xE8, 0x10, 0x00, 0x00, 0x00, 0xC0}).ret();  // mov eax,10E8h; add al,al; ret
  int3_up_to(host::model::call_after_instructions & ~std::uintptr_t{0xF});
  code.bytes({0x8B, 0x4C, 0x24, 0x04})  // mov ecx,[esp+4]
      .bytes({0x8D, 0x49, 0x00})        // lea ecx,[ecx+0]
      .org(host::model::call_after_instructions)
      .call(host::model::timed_work)
      .ret();
  constexpr std::uintptr_t mov_of_padding = host::model::padding_inside_mov - 6;
  constexpr std::uintptr_t boundary_inside_mov = host::model::padding_inside_mov - 2;
  int3_up_to(boundary_inside_mov - 0x20);
  code.bytes({0x55, 0x8B, 0xEC, 0x8B, 0x4D, 0x08})  // push ebp; mov ebp,esp; mov ecx,[ebp+8]
      .bytes({0x89, 0x0D})
      .dword(0x0100CCD0)  // mov [0100CCD0h],ecx
      .org(mov_of_padding)
      .bytes({0xC7, 0x05, 0xCC, 0xCC, 0x00, 0x01, 0xE8, 0xFF, 0xFF, 0xFF})  // mov dword [0100CCCCh],-24
      .call_slot(host::slot::GetTickCount)
      .org(host::model::call_after_padding_inside_mov)
      .call(host::model::timed_work)
      .bytes({0x5D})  // pop ebp
      .ret();
  constexpr std::uintptr_t case_one = host::model::e8_after_jump_table - 1;
  constexpr std::uintptr_t table = case_one - 8, case_zero = case_one + 12;
  int3_up_to(table & ~std::uintptr_t{0xF});
  code.bytes({0x8B, 0x44, 0x24, 0x04})  // mov eax,[esp+4]
      .bytes({0xFF, 0x24, 0x85})        // jmp [table+eax*4]
      .dword(table)
      .org(table)
      .dword(case_zero)
      .dword(case_one)
      .bytes({0xB8, 0xE8, 0xFF, 0xFF, 0xFF, 0xFF, 0xD1})  // case one: mov eax,-24; call ecx
      .ret()
      .bytes({0x8D, 0x64, 0x24, 0x00})  // lea esp,[esp+0]: the next case's alignment
      .org(case_zero)
      .bytes({0x33, 0xC0})  // case zero: xor eax,eax
      .ret();
}

// The first routine follows the page's int3 filling, with nothing written to the pages below.
void emit_after_long_padding() {
  constexpr std::uintptr_t first_routine = host::model::call_after_long_padding - 6;
  constexpr std::uintptr_t second_routine = host::model::call_after_nop_fill - 7;
  CodeEmitter code("after_long_padding", first_routine);
  code.bytes({0x55, 0x8B, 0xEC, 0x8B, 0x4D, 0x08})  // push ebp; mov ebp,esp; mov ecx,[ebp+8]
      .call(host::model::timed_work)
      .bytes({0x5D})  // pop ebp
      .ret()
      .org(second_routine)
      .bytes({0x56, 0x8B, 0x74, 0x24, 0x08, 0x8B, 0xCE})  // push esi; mov esi,[esp+8]; mov ecx,esi
      .call(host::model::timed_work)
      .bytes({0x5E})  // pop esi
      .ret();
}

}  // namespace

// Goes through the emitted caller rather than straight to timed_work, so the call passes the timed
// site. emit() must have run.
void call_timed_work(std::uint32_t microseconds) {
  reinterpret_cast<void(__cdecl*)(std::uint32_t)>(timed_work_caller)(microseconds);
}

void emit() {
  emit_instruction_boundaries();
  emit_after_long_padding();
  CodeEmitter("timed_work_caller", timed_work_caller)
      .bytes({0x8B, 0x4C, 0x24, 0x04})  // mov ecx,[esp+4]
      .org(host::model::timed_work_call)
      .call(host::model::timed_work)
      .ret();
  CodeEmitter("timed_work", host::model::timed_work).jmp(reinterpret_cast<std::uintptr_t>(&timed_work));
  CodeEmitter("register_probe_caller", register_probe_caller).call(host::model::register_probe).ret();
  emit_register_probe();
  nested_call_sites::emit();
}

void snapshot() {
  code_before.clear();
  for (const auto& range : code_ranges) {
    const auto* first = reinterpret_cast<const std::uint8_t*>(range.first);
    code_before.emplace_back(first, first + (range.end - range.first));
  }
}

void report() {
  for (const auto& [name, call] :
       {std::pair<const char*, std::uintptr_t>{"timed_work", host::model::timed_work_call},
        {"register_probe", host::model::register_probe_call},
        {"unwinding", host::model::unwinding_call},
        {"recursive", host::model::recursive_call}})
    record("call_site %s %02X %08X", name, unsigned(*reinterpret_cast<const std::uint8_t*>(call)),
           unsigned(call_target(call)));
  std::string changed;
  int count = 0;
  for (std::size_t range = 0; range < std::size(code_ranges); ++range) {
    const auto [first, end] = code_ranges[range];
    for (std::uintptr_t address = first; address < end; ++address) {
      if (*reinterpret_cast<const std::uint8_t*>(address) == code_before[range][address - first]) continue;
      ++count;
      char word[16];
      std::snprintf(word, sizeof word, " %08X", unsigned(address));
      changed += word;
    }
  }
  record("profiled_code_changed %d%s", count, changed.c_str());
}

void run(const Options& options) {
  // The probe also makes one call through the timed site, which the profiled_thread counts do not
  // include.
  if (options.register_probe) run_register_probe();
  if (options.call_overhead_calls > 0) run_call_overhead(options.call_overhead_calls);
  if (options.profiled_calls_ms > 0) run_profiled_calls(options.profiled_calls_ms);
}

}  // namespace profiled_call_site

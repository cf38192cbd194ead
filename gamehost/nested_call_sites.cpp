// The unwinding caller registers an SEH frame as the game's compiler does (handler, previous
// record, fs:[0] pointing at them, the saved registers and EBP above), calls the raising function through its
// call site, and returns 0; the handler resumes it at its recovery code with the stack and frame
// of the registration, which returns 1. The call's own return path never runs then.
#include "nested_call_sites.h"

#include <cstdint>
#include <vector>

#include "image.h"
#include "platform/host.h"
#include "results.h"

namespace nested_call_sites {
namespace {

constexpr std::uintptr_t unwinding_caller = host::model::unwinding_call - 0x20;
constexpr DWORD game_exception = 0xE0CA11ED;
constexpr std::uint32_t returned_cost_us = 500;
constexpr int recursive_calls = 64, recursion_depth = 3, unwinding_pairs = 32;

std::uintptr_t recovery = 0;
// The registration (previous record, handler) sits below the saved EBP, EBX, ESI and EDI.
constexpr std::uint8_t registration_below_ebp = 0xEC;  // -20 as a disp8
constexpr DWORD ebp_above_registration = 20;

double now_ms() {
  LARGE_INTEGER counter, frequency;
  QueryPerformanceCounter(&counter);
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(counter.QuadPart) * 1e3 / static_cast<double>(frequency.QuadPart);
}

__attribute__((fastcall)) void raising_work(std::uint32_t raise) {
  if (raise) RaiseException(game_exception, 0, 0, nullptr);
  const double end = now_ms() + returned_cost_us / 1e3;
  while (now_ms() < end) __builtin_ia32_pause();
}

EXCEPTION_DISPOSITION __cdecl game_handler(EXCEPTION_RECORD* record, void* registration, CONTEXT* context,
                                           void*) {
  if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) return ExceptionContinueSearch;
  if (record->ExceptionCode != game_exception) return ExceptionContinueSearch;
  const auto frame = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(registration));
  context->Esp = frame;
  context->Ebp = frame + ebp_above_registration;
  context->Eip = static_cast<DWORD>(recovery);
  return ExceptionContinueExecution;
}

int call_unwinding(std::uint32_t raise) {
  return reinterpret_cast<int(__cdecl*)(std::uint32_t)>(unwinding_caller)(raise);
}

// The same through a game routine whose frame (locals set to zero) puts the call deeper in the
// stack, where the frames of a call left by an exception just were.
int call_unwinding_deeper(std::uint32_t raise) {
  return reinterpret_cast<int(__cdecl*)(std::uint32_t)>(host::model::deeper_unwinding_caller)(raise);
}

// Comes back only when every level of the recursion has returned.
void call_recursive(std::uint32_t depth) {
  reinterpret_cast<void(__attribute__((fastcall))*)(std::uint32_t)>(host::model::recursive_work)(depth);
}

struct Counts {
  int recursive = 0, raised = 0, caught = 0, returned = 0;
  std::vector<double> returned_ms;
} counts;

DWORD WINAPI worker(void*) {
  for (int i = 0; i < recursive_calls; ++i) {
    call_recursive(recursion_depth);
    ++counts.recursive;
  }
  // After each call left by the exception, a call that returns: from the same depth in odd pairs,
  // from deeper in the stack in even ones.
  for (int i = 0; i < unwinding_pairs; ++i) {
    ++counts.raised;
    if (call_unwinding(1) == 1) ++counts.caught;
    const double start = now_ms();
    if ((i % 2 == 0 ? call_unwinding(0) : call_unwinding_deeper(0)) == 0) ++counts.returned;
    counts.returned_ms.push_back(now_ms() - start);
  }
  return 0;
}

}  // namespace

void emit() {
  CodeEmitter caller("unwinding_caller", unwinding_caller);
  caller
      .bytes({0x55, 0x89, 0xE5})  // push ebp; mov ebp,esp
      .bytes({0x53, 0x56, 0x57})  // push ebx; push esi; push edi (the recovery gets them back)
      .bytes({0x68})
      .dword(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&game_handler)))  // push handler
      .bytes({0x64, 0xFF, 0x35, 0x00, 0x00, 0x00, 0x00})                                   // push fs:[0]
      .bytes({0x64, 0x89, 0x25, 0x00, 0x00, 0x00, 0x00})                                   // mov fs:[0],esp
      .bytes({0x8B, 0x4D, 0x08})                                                           // mov ecx,[ebp+8]
      .org(host::model::unwinding_call)
      .call(host::model::raising_work)
      .bytes({0x31, 0xC0, 0xEB, 0x05});  // xor eax,eax; jmp over the recovery
  recovery = caller.here();
  caller.bytes({0xB8}).dword(1);  // mov eax,1
  caller
      .bytes({0x8D, 0x65, registration_below_ebp})        // lea esp,[ebp-20] (the registration)
      .bytes({0x64, 0x8F, 0x05, 0x00, 0x00, 0x00, 0x00})  // pop fs:[0]
      .bytes({0x83, 0xC4, 0x04})                          // add esp,4 (the handler)
      .bytes({0x5F, 0x5E, 0x5B, 0x5D})                    // pop edi; pop esi; pop ebx; pop ebp
      .ret();
  const std::uint8_t locals = 0x80;
  CodeEmitter("deeper_unwinding_caller", host::model::deeper_unwinding_caller)
      .bytes({0x55, 0x89, 0xE5, 0x57})                          // push ebp; mov ebp,esp; push edi
      .bytes({0x81, 0xEC, locals, 0x00, 0x00, 0x00})            // sub esp,128
      .bytes({0x89, 0xE7, 0x31, 0xC0})                          // mov edi,esp; xor eax,eax
      .bytes({0xB9, locals / 4, 0x00, 0x00, 0x00, 0xF3, 0xAB})  // mov ecx,32; rep stosd
      .bytes({0xFF, 0x75, 0x08})                                // push dword [ebp+8]
      .call(unwinding_caller)
      .bytes({0x83, 0xC4, 0x04})  // add esp,4
      .bytes({0x8D, 0x65, 0xFC})  // lea esp,[ebp-4]
      .bytes({0x5F, 0x5D})        // pop edi; pop ebp
      .ret();
  CodeEmitter("raising_work", host::model::raising_work).jmp(reinterpret_cast<std::uintptr_t>(&raising_work));
  // test ecx,ecx; jz the ret; dec ecx; call recursive_work (the profiled call); ret
  CodeEmitter("recursive_work", host::model::recursive_work)
      .bytes({0x85, 0xC9, 0x74, 0x06, 0x49})
      .org(host::model::recursive_call)
      .call(host::model::recursive_work)
      .ret();
}

HANDLE start() {
  HANDLE thread = CreateThread(nullptr, 0, &worker, nullptr, 0, nullptr);
  if (!thread) fail("cannot start the nested-call worker (error %lu)", GetLastError());
  return thread;
}

void finish(HANDLE thread) {
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  record("recursive_calls %d %d", counts.recursive, recursion_depth);
  record("unwinding_calls %d %d %d", counts.raised, counts.caught, counts.returned);
  double sum = 0;
  for (std::size_t i = 0; i < counts.returned_ms.size(); ++i) {
    sum += counts.returned_ms[i];
    if ((i + 1) % 16 == 0) record("unwinding_prefix %u %.4f", unsigned(i + 1), sum);
  }
}

}  // namespace nested_call_sites

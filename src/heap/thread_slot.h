// A TlsAlloc slot read on a hot path. Slots below 64 sit in the thread block at fs:[0xE10 + 4 *
// index] and are read directly (a few nanoseconds, against about 20 for TlsGetValue); higher slots
// go through TlsGetValue. Neither changes the thread's last-error value.
#pragma once

#include <windows.h>

#include <cstdint>

inline void* read_thread_slot(std::uint32_t index) {
  if (index < 64) {
    void* value;
    __asm__ volatile("movl %%fs:0xE10(,%1,4), %0" : "=r"(value) : "r"(index));
    return value;
  }
  const DWORD last_error = GetLastError();
  void* value = TlsGetValue(index);
  SetLastError(last_error);  // TlsGetValue clears it on success
  return value;
}

// Finding the layout of the system's critical section words, once, on a lock of our own.
#include "locks/cs_words.h"

CsLayout cs_layout = CsLayout::counting;

std::int32_t detect_cs_layout() {
  CRITICAL_SECTION own;
  InitializeCriticalSection(&own);
  EnterCriticalSection(&own);
  const std::int32_t reading = cs_words_of(&own).lock_count;
  LeaveCriticalSection(&own);
  DeleteCriticalSection(&own);
  cs_layout = cs_layout_from_held_reading(reading);
  return reading;
}

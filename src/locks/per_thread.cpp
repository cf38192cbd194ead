// PerThread creation and the slow paths of the lookup. The record lock is a plain system critical
// section used through Vorlane's own imports, so creating a record never re-enters a replaced lock.
#include "locks/per_thread.h"

#include <windows.h>

#include <new>

#include "log/messages.h"
#include "timing/main_thread_core.h"

namespace {

CRITICAL_SECTION record_lock;
bool initialized = false;
// Records created so far; the newest record's serial. Written only under record_lock.
std::int32_t serial_counter = 0;

// Restores the thread's last-error value when the lookup is done: the game may be between a failed
// call and its GetLastError when it enters a lock.
class KeepLastError {
 public:
  KeepLastError() : saved_(GetLastError()) {}
  ~KeepLastError() { SetLastError(saved_); }

 private:
  DWORD saved_;
};

}  // namespace

// Until initialize() runs, no slot is valid: the direct read is skipped and the API path reports.
std::uint32_t PerThread::tls_index = TLS_OUT_OF_INDEXES;

void PerThread::initialize() {
  if (initialized) fatal_error("PerThread - already initialized");
  InitializeCriticalSectionAndSpinCount(&record_lock, 1500);
  initialized = true;
  const DWORD index = TlsAlloc();
  if (index == TLS_OUT_OF_INDEXES) fatal_error("ERROR: ::PerThread: failed to allocated TLS slot");
  tls_index = index;
}

PerThread* PerThread::current_from_api() {
  if (tls_index == TLS_OUT_OF_INDEXES) return nullptr;
  KeepLastError keep;  // TlsGetValue sets it to 0 on success
  return static_cast<PerThread*>(TlsGetValue(tls_index));
}

void PerThread::enter_lock() {
  EnterCriticalSection(&record_lock);
}
void PerThread::leave_lock() {
  LeaveCriticalSection(&record_lock);
}

PerThread* PerThread::create_for_current_thread() {
  if (!initialized) fatal_error("PerThread - not initialized yet");
  KeepLastError keep;
  enter_lock();
  if (PerThread* record = static_cast<PerThread*>(TlsGetValue(tls_index))) {
    leave_lock();
    return record;
  }
  if (serial_counter == max_serial) fatal_error("PerThread - out of thread serials");
  PerThread* record = new (std::nothrow) PerThread;
  if (!record) fatal_error("PerThread - out of memory");
  record->serial = ++serial_counter;
  record->thread_id = GetCurrentThreadId();
  if (!TlsSetValue(tls_index, record)) fatal_error("ERROR: ::PerThread: failed to set TLS");
  log_message("thead %04X assigned PT %08X, serial# %d", static_cast<unsigned>(record->thread_id),
              static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(record)), record->serial);
  leave_lock();
  main_thread_core::thread_recorded(*record);
  return record;
}

// The main thread's CPU time, for the frame records: how much of a frame the thread spent running
// (working or spinning) rather than sleeping. The clock is chosen once, by name or automatically.
#pragma once

#include <string>

namespace cpu_clock {

// "auto": the Linux thread clock when the double runs under Wine on Linux, else thread_times.
// "linux": the kernel's clock of the calling thread (nanoseconds, read with a system call).
// "thread_times": GetThreadTimes, kernel plus user time (10 ms steps under Wine).
// "none": no CPU time. Returns the name of the clock in use; a clock that cannot work gives "none".
std::string select(const std::string& name);
bool available();
// CPU time of the calling thread in milliseconds, from an arbitrary start.
double now_ms();

}  // namespace cpu_clock

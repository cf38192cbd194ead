// Which system timer periods the plug-in asks for. Not part of the game: an observation point, like
// the slot report. Under Wine timeBeginPeriod changes nothing visible, so the double watches the calls.
#pragma once

namespace timer_period {

// Replaces winmm's timeBeginPeriod and timeEndPeriod for the whole process by recorders:
// "timer_period begin|end <ms>" per call, answered with success. Before the plug-in is loaded.
void watch();

}  // namespace timer_period

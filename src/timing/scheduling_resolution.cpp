// The system timer period (timeBeginPeriod) that Vorlane keeps in effect while it is loaded, and
// its end at an orderly unload. The install sequence decides which values are applied at all.
#include <windows.h>

#include <mmsystem.h>

#include "config/settings.h"
#include "timing/clocks.h"

namespace {

// Written only on the loading thread and by static destruction.
std::int32_t period_in_effect = 0;

void end_period_in_effect() {
  if (period_in_effect == 0) return;
  // Not examined: nothing would be done differently if the system refused.
  timeEndPeriod(static_cast<UINT>(period_in_effect));
  period_in_effect = 0;
}

struct PeriodLifetime {
  ~PeriodLifetime() { end_period_in_effect(); }
} period_lifetime;

}  // namespace

void set_scheduling_resolution() {
  end_period_in_effect();
  const std::int32_t period = settings::master.iSchedulingResolution;
  if (period <= 0) return;
  period_in_effect = period;
  // Not examined, as above.
  timeBeginPeriod(static_cast<UINT>(period));
}

std::int32_t scheduling_period_in_effect() {
  return period_in_effect;
}

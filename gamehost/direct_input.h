// The game's DirectInput use: the interface created through the game's import slot after the
// plug-in is loaded, the system mouse polled once per frame and the keyboard created beside it.
#pragma once

#include <windows.h>

namespace direct_input {

// DirectInput8Create through host::slot::DirectInput8Create, then the mouse (data format
// c_dfDIMouse2, acquired when the system allows) and the keyboard; each step is recorded. With
// time_device, the system mouse's own GetDeviceState is timed first ("device_timing on").
void start(bool time_device);
// GetDeviceState(sizeof(DIMOUSESTATE2)) on the mouse: the plug-in's per-frame work runs inside it.
// S_FALSE when there is no mouse. device_ms: the time spent in the system mouse's own
// GetDeviceState, or -1 when it is not timed.
HRESULT poll_mouse(double& device_ms);
// Releases the devices and the interface: "release <what> <count>".
void stop();

}  // namespace direct_input

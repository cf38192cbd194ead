// The per-frame entry: the game's system mouse is wrapped, and its GetDeviceState runs
// Vorlane's frame work on the main thread before the real poll.
#pragma once

extern bool main_thread_initialized;  // main thread only; set by frame_step on the first frame with a console

// Load step: keeps the game's DirectInput8Create and, with iMainHookPoint 1, replaces its import slot.
void install_main_hook();
// The frame's work: frame_step, then frame-time management and the game's frame time.
void main_hook_callback();
// Before the console exists: probe for it, and run initialize2 once it does. Afterwards: flush the console
// queue.
void frame_step();
// First frame with a console: the log's flush switch from the settings, and the main thread in the log.
void initialize2();

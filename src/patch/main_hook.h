// The per-frame entry: the game's system mouse is wrapped, and its GetDeviceState runs
// Vorlane's frame work on the main thread before the real poll.
#pragma once

extern bool main_thread_initialized;  // main thread only; set by frame_step on the first frame with a console

void install_main_hook();
void main_hook_callback();
void frame_step();
void initialize2();

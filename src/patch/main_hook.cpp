#include "patch/main_hook.h"
bool main_thread_initialized = false;
void install_main_hook() {}
void main_hook_callback() {}
void frame_step() {}
void initialize2() {}

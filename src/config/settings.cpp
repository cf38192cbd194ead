#include "config/settings.h"
namespace settings {
Master master;
FPS_Management fps_management;
CriticalSections critical_sections;
LightCriticalSections light_critical_sections;
Heap heap;
Hashtables hashtables;
std::int32_t min_frame_time_ms = 33, max_frame_time_ms = 100;
}  // namespace settings
void read_settings() {}
void load_settings(const char*) {}

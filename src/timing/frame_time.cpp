#include "timing/frame_time.h"
std::int32_t manage_frame_time() {
  return 0;
}

#include "crash.h"

#include <cstdlib>

#include "results.h"

namespace crash {

void write_through_null() {
  record_flushed("crash");
  *static_cast<int volatile*>(nullptr) = 1;
  std::abort();  // not reached: nothing handles the fault
}

}  // namespace crash

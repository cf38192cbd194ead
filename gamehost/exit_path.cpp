// Runs the game's exit path through its fixed address and records whether the normal shutdown
// behind it ran. What the game saves or frees on shutdown is not modelled.
#include "exit_path.h"

#include "code_entries.h"
#include "results.h"

namespace exit_path {

void run() {
  // Written through: the fast exit ends the process inside the routine.
  record_flushed("exit_path started");
  reinterpret_cast<void(__cdecl*)()>(routine::exit_path)();
}

void normal_shutdown() {
  record_flushed("exit_path completed");
}

}  // namespace exit_path

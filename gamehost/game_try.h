// A try of the game's on a light critical section: its own thread id found in the owner word is
// recursion; otherwise one compare-exchange of the owner word from 0 to its id, from the game's code
// through the import slot, and a failure means the game skips the lock (as it does to avoid taking
// locks in the wrong order). A lock it got is released with the game's release.
#pragma once

namespace game_try {

// On one lock, after the load: a try while another thread holds it, then a try of the free lock and
// a recursive one, both released, then an entry of another thread. The plug-in's clock readings
// tell whether the try while held waited. Records:
//   "lcs_try held answered|waited"           what came first while the holder waited inside
//   "lcs_try held_result <answer> <owner>"   the compare-exchange's answer and the owner word then
//   "lcs_try free <answer> <count>", "lcs_try recursive <answer> <count>"
//   "lcs_try released <owner> <count>" after both releases
//   "lcs_try other entered|stuck" (another thread's entry, given ten seconds) and "lcs_try done".
void run();

}  // namespace game_try

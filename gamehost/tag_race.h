// A light critical section the game's own enter holds while the plug-in loads, with a second game
// thread trying it in the game's own enter loop meanwhile. After the load a third thread enters it
// through the plug-in and waits for the holder; once the holder has released it, that thread is
// held inside the giving of the lock's slot (at the line logged for an override, under the slot
// lock), and the game thread's next try takes the free lock then. For the full hooks, with a
// LightCriticalSection override by the caller of the second memory pool site and messages on.
#pragma once

namespace tag_race {

// Before the load: the holder takes the lock, the game thread fails a try and is held after it.
void start();
// After the load, with the plug-in. Records:
//   "tag_race game_thread_in <owner> <count>"   inside the game thread's entry
//   "tag_race entrant waited|entered_beside"     whether the entrant, let go inside the tagging while
//                                                the game thread is in, waits for it or gets in
//   "tag_race entrant_in <owner> <count>"        inside the entrant's entry
//   "tag_race after <owner> <count>"             inside a last entry of the main thread
//   "tag_race tags <lock's tag> <next lock's tag>" and "tag_race done";
// "tag_race no_probe" instead when the plug-in's clock or critical sections cannot be watched.
void finish();

}  // namespace tag_race

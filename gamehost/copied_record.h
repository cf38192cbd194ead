// A light critical section record copied while held and waited on at the copy: the holder enters
// the lock at its place, copies the record and releases the copy only once a second thread waits
// at the copy for the slot the copied tag names; a third thread enters the copy while the second
// is inside. The plug-in's clock readings tell when a thread waits, so the scenario is for the full
// hooks.
#pragma once

namespace copied_record {

// Records "lcs_copied third waited|entered_beside" (whether the third thread waited for the second
// or got in beside it), then "lcs_copied copy <owner> <count>" once every thread has left, and
// "lcs_copied done"; "lcs_copied no_probe" alone when the plug-in's clock cannot be watched.
void run();

}  // namespace copied_record

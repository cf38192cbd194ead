// The soak's lock churn: two game threads that make critical sections through the game's creation
// sites (with and without a spin count), share them, and delete each one right after the other
// thread has left it; and light critical sections that first appear while the game runs.
#pragma once

namespace soak_churn {

// Starts the two threads; new light critical sections are paced over seconds.
void start(int seconds);
// Stops and joins them, then records (pass is cleared when a check failed):
//   soak_churn cs_made <n> cs_spin <n> cs_ops <n> cs_wrong <n> touched_after_delete <n>
//     lcs_made <n> lcs_ops <n> lcs_wrong <n>
void finish(bool& pass);

}  // namespace soak_churn

// Waiting for a list head or pool that another thread holds frozen: a pause instruction for a
// bounded number of rounds, then Sleep(0), then Sleep(1), so that a preempted freezer gets a
// processor even when every core is spinning.
#pragma once

#include <windows.h>

class SpinWait {
 public:
  void once() {
    ++rounds_;
    if (rounds_ <= pause_rounds) {
      __builtin_ia32_pause();
    } else if (rounds_ <= pause_rounds + yield_rounds) {
      Sleep(0);
    } else {
      Sleep(1);
    }
  }

 private:
  static constexpr unsigned pause_rounds = 100;
  static constexpr unsigned yield_rounds = 20;
  unsigned rounds_ = 0;
};

// One of the test program's own import cells pointed at a replacement for a scope: the plug-in's
// code linked into the program calls the system through these cells, so a test can script what it
// sees (a clock, say) without touching the system.
#pragma once

#include <windows.h>

class ImportCell {
 public:
  ImportCell(void*& cell, void* replacement) : cell_(cell), saved_(cell) { set(replacement); }
  ~ImportCell() { set(saved_); }
  ImportCell(const ImportCell&) = delete;
  ImportCell& operator=(const ImportCell&) = delete;

 private:
  void set(void* value) {
    DWORD previous = 0;
    VirtualProtect(&cell_, sizeof cell_, PAGE_READWRITE, &previous);
    cell_ = value;
    VirtualProtect(&cell_, sizeof cell_, previous, &previous);
  }
  void*& cell_;
  void* saved_;
};

// Points one of this program's own import cells (the ones the plug-in's code calls the system
// through) at a stand-in for a test's duration, and back afterwards.
#pragma once

#include <windows.h>

class ImportCell {
 public:
  ImportCell(void*& cell, void* replacement) : cell_(cell), saved_(cell) { set(replacement); }
  ~ImportCell() { set(saved_); }
  ImportCell(const ImportCell&) = delete;
  ImportCell& operator=(const ImportCell&) = delete;
  void* saved() const { return saved_; }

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

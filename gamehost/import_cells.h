// The import address table cells of a loaded module: each holds the function that the module's
// calls of one import reach, so a measuring aid can point one at a wrapper of its own.
#pragma once

namespace import_cells {

// Points the cell through which module_name calls function of dll at replacement and returns the
// function it held; null when the module is not loaded or has no such import.
void* redirect(const char* module_name, const char* dll, const char* function, void* replacement);

}  // namespace import_cells

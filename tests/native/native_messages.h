// The native build's stand-in for the message operations: lines are kept in memory, and
// fatal_error throws FatalStop instead of ending the process, so one process can try many inputs.
#pragma once

#include <string>
#include <vector>

struct FatalStop {
  std::string message;  // the text the log's last line would hold
};

// Every log_message line since the last call, in order; the record is emptied.
std::vector<std::string> take_native_log();

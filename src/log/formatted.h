// printf into a std::string, for report lines built piece by piece before they are logged. Pure: no
// lock and no output; the text is cut at the length a message may have.
#pragma once

#include <string>

#include "log/messages.h"

std::string formatted(const char* format, ...) VORLANE_PRINTF(1, 2);

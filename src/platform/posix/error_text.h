// The system's words for an errno value, for messages that a user reads.
#pragma once

#include <string>

namespace mutual::platform::posix {

// "No such file or directory" for ENOENT; safe on any thread.
std::string errorText(int error);

}  // namespace mutual::platform::posix

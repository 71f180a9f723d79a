// The system's words for a Win32 or Winsock error code, for messages that a
// user reads.
#pragma once

#include <string>

namespace mutual::platform::win32 {

// "Access is denied" for ERROR_ACCESS_DENIED, without the final full stop.
std::string errorText(unsigned long error);

}  // namespace mutual::platform::win32

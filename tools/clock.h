// The local time as the tool shows it.
#pragma once

#include <string>

namespace cli {

// The local time now, "HH:MM:SS.mmm".
std::string timeOfDay();
// Today's local date, "YYYY-MM-DD", as the daily log names its files.
std::string today();

}  // namespace cli

// Where the library writes today's log lines: FOLDER/mYYYY-MM-DD.log, by the
// local date. FOLDER and the answer are UTF-8.
#pragma once

#include <string>

namespace cli {

std::string todaysLogFile(const std::string& folder);

}  // namespace cli

#include "daily_log_file.h"

#include <cstdio>
#include <filesystem>

#include "platform/system.h"

namespace cli {

std::string todaysLogFile(const std::string& folder) {
    const mutual::LocalTime today = mutual::platform::localNow();
    char name[32];
    std::snprintf(name, sizeof name, "m%04d-%02d-%02d.log", today.year, today.month, today.day);
    // The tool's strings are UTF-8; Windows names the folder in UTF-16.
    return (std::filesystem::u8path(folder) / name).u8string();
}

}  // namespace cli

#include "clock.h"

#include <cstdio>

#include "platform/system.h"

namespace cli {

std::string timeOfDay() {
    int milliseconds = 0;
    const mutual::LocalTime now = mutual::platform::localNowWithMilliseconds(&milliseconds);
    char text[48];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", now.hour, now.minute, now.second, milliseconds);
    return text;
}

std::string today() {
    const mutual::LocalTime now = mutual::platform::localNow();
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", now.year, now.month, now.day);
    return text;
}

}  // namespace cli

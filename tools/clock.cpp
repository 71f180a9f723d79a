/*
 * Turns the current instant into local or UTC text, once for people and once as ISO 8601 with its
 * zone. The offset is worked out here: stampNow breaks the same second down as local and as
 * universal time and takes the difference in minutes. today() reads the platform's local time
 * instead.
 */
#include "clock.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "os.h"
#include "platform/system.h"

namespace cli {

namespace {


// Days since 1970-01-01 of a civil date.
long long daysFromCivil(int year, int month, int day) {
    // Years count from March here, so a leap day comes last and January and February belong to the
    // year before. The epoch day gives year 1969, era 4, yearOfEra 369, dayOfYear 306 and dayOfEra
    // 135080, and 4 * 146097 + 135080 - 719468 is 0.
    year -= month <= 2;
    const long long era = (year >= 0 ? year : year - 399) / 400;
    const int yearOfEra = year - static_cast<int>(era * 400);
    const int dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

long long minutesOf(const std::tm& time) {
    return daysFromCivil(time.tm_year + 1900, time.tm_mon + 1, time.tm_mday) * 1440 + time.tm_hour * 60 +
           time.tm_min;
}

}  // namespace

Stamp stampNow(bool utc) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const int milliseconds = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm shown{};
    long long offsetMinutes = 0;
    const std::tm universal = os::calendarTime(seconds, true);
    shown = utc ? universal : os::calendarTime(seconds, false);
    // Counting whole days keeps this right across midnight: 02:00 against 18:00 the day before is
    // 1440 + 120 - 1080 = 480, shown as +08:00.
    offsetMinutes = minutesOf(shown) - minutesOf(universal);
    char date[64];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", shown.tm_year + 1900, shown.tm_mon + 1, shown.tm_mday);
    char time[64];
    std::snprintf(time, sizeof time, "%02d:%02d:%02d.%03d", shown.tm_hour, shown.tm_min, shown.tm_sec,
                  milliseconds < 0 ? 0 : milliseconds);
    char zone[16] = "Z";
    if (!utc) {
        // Zones lie within a day of UTC.
        const int size = static_cast<int>((offsetMinutes < 0 ? -offsetMinutes : offsetMinutes) % 1440);
        std::snprintf(zone, sizeof zone, "%c%02d:%02d", offsetMinutes < 0 ? '-' : '+', size / 60, size % 60);
    }
    Stamp stamp;
    stamp.text = std::string(date) + " " + time + (utc ? "Z" : "");
    stamp.iso = std::string(date) + "T" + time + zone;
    return stamp;
}

std::string today() {
    const mutual::LocalTime now = mutual::platform::localNow();
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", now.year, now.month, now.day);
    return text;
}

}  // namespace cli

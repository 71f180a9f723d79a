// A local date and time, as the daily log stamps its lines, and where a log
// may read it from.
#pragma once

namespace mutual {

// A local date and time, as the log stamps its lines.
struct LocalTime {
    int year;    // e.g. 2024
    int month;   // 1 to 12
    int day;     // 1 to 31
    int hour;    // 0 to 23
    int minute;  // 0 to 59
    int second;  // 0 to 60
};

// Where a log reads the time; null means the system's local time.
using ClockFunction = LocalTime (*)();

}  // namespace mutual

// The time as the tool shows it.
#pragma once

#include <string>

namespace cli {

// One instant, written for people and for machines.
struct Stamp {
    std::string text;  // "2026-12-22 15:49:47.342" (local), "2026-12-22 07:49:47.342Z" (UTC)
    std::string iso;   // ISO 8601: "2026-12-22T15:49:47.342+08:00", "2026-12-22T07:49:47.342Z"
};

Stamp stampNow(bool utc);
// Today's local date, "YYYY-MM-DD", as the daily log names its files.
std::string today();

}  // namespace cli

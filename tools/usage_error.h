// How the tool ends: every subcommand answers one of these statuses.
#pragma once

#include <stdexcept>

namespace cli {

enum ExitStatus {
    kExitAnswered = 0,  // done; every request answered
    kExitGivenUp = 1,   // a request was given up or not answered
    kExitUsage = 2,     // bad input, or a transport that does not open
};

// Bad input or a transport that does not open. The message is one line that
// says what is wrong; main prints it and ends with kExitUsage.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace cli

/*
 * Turns the reasons for a failed open or bind into words for a user, built only from the
 * arguments, with no state kept between calls.
 */
#include "platform/problem_text.h"

#include <utility>

namespace mutual::platform {

bool openFailed(std::string* problem, std::string why) {
    if (problem != nullptr) *problem = std::move(why);
    return false;
}

std::string openRefusal(bool alreadyOpen, unsigned int baudRate, const char* rateRefused) {
    if (alreadyOpen) return "it is already open";
    // Being open already wins over a rate of 0. The 0 is printed like any other rate, giving "0"
    // followed by rateRefused.
    if (baudRate == 0) return rateRefusal(baudRate, rateRefused);
    return std::string();
}

std::string rateRefusal(unsigned int baudRate, const char* rateRefused) {
    return std::to_string(baudRate) + rateRefused;
}

std::string bindProblemText(std::uint16_t port, BindFailure failure, const std::string& systemText) {
    const std::string prefix = "port " + std::to_string(port);
    switch (failure) {
        case BindFailure::inUse:
            return prefix + " is already in use";
        case BindFailure::needsPrivileges:
            return prefix + " needs privileges";
        case BindFailure::other:
            break;
    }
    // Only BindFailure::other needs the system's own words, so it leaves the switch instead of
    // returning inside it.
    return prefix + ": " + systemText;
}

}  // namespace mutual::platform

// The words every platform uses for an open or a bind that failed, so that
// each platform adds only what is its own: the system's error codes and
// texts, and the words it has for its lines.
#pragma once

#include <cstdint>
#include <string>

namespace mutual::platform {

// Sets *problem to why when problem is not null; answers false, for
// `return openFailed(problem, "it is in use");`.
bool openFailed(std::string* problem, std::string why);

// Why openPath cannot begin: the device is open already, or the rate is 0;
// empty when it can. rateRefused ends the words for a rate the line does not
// take (see rateRefusal).
std::string openRefusal(bool alreadyOpen, unsigned int baudRate, const char* rateRefused);
// "9600" + rateRefused: the platform's words for a rate its line refused
// (" baud is not a rate this line takes").
std::string rateRefusal(unsigned int baudRate, const char* rateRefused);

// What a failed bind of UDP port means for a user.
enum class BindFailure { inUse, needsPrivileges, other };
// "port 5000 is already in use", "port 80 needs privileges", or
// "port 5000: " + systemText.
std::string bindProblemText(std::uint16_t port, BindFailure failure, const std::string& systemText);

}  // namespace mutual::platform

#include "platform/posix/error_text.h"

#include <cstring>

namespace mutual::platform::posix {
namespace {

// GNU strerror_r answers the text, XSI strerror_r fills the buffer: the
// overload taken fits the one this system has.
[[maybe_unused]] const char* textOf(const char* answer, const char*) { return answer; }
[[maybe_unused]] const char* textOf(int, const char* buffer) { return buffer; }

}  // namespace

std::string errorText(int error) {
    char buffer[256] = {};
    const char* text = textOf(strerror_r(error, buffer, sizeof buffer), buffer);
    return text != nullptr && text[0] != '\0' ? text : "error " + std::to_string(error);
}

}  // namespace mutual::platform::posix

/*
 * Turns a system error code into Windows' own words, trimmed to fit inside a longer message.
 */
#include "platform/win32/error_text.h"

#include "platform/win32/module.h"

namespace mutual::platform::win32 {

std::string errorText(unsigned long error) {
    // Zeroed, so it stays empty when no text is found and the number is answered instead.
    char text[256] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text, sizeof text,
                   nullptr);
    std::string message = text;
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
        message.pop_back();
    }
    return message.empty() ? "error " + std::to_string(error) : message;
}

}  // namespace mutual::platform::win32

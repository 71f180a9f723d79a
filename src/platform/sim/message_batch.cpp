// Taking every queued message of an application's window in one call.
#include "mutual/message_window.h"
#include "platform/window.h"

namespace mutual {

std::size_t getMessages(HWND window, Message* messages, std::size_t capacity, int timeoutMs) {
    return platform::takeOneByOne(window, messages, capacity, timeoutMs);
}

}  // namespace mutual

/*
 * Fills the array through repeated getMessage calls: the first may wait up to timeoutMs, later
 * ones pass 0, and WM_DESTROY ends the batch.
 */
#include "platform/window.h"

namespace mutual::platform {

std::size_t takeOneByOne(HWND window, Message* messages, std::size_t capacity, int timeoutMs) {
    if (messages == nullptr || capacity == 0 || !getMessage(window, &messages[0], timeoutMs)) return 0;
    std::size_t taken = 1;
    while (taken < capacity && messages[taken - 1].message != WM_DESTROY && getMessage(window, &messages[taken], 0)) {
        ++taken;
    }
    return taken;
}

}  // namespace mutual::platform

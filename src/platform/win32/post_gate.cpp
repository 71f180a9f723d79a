#include "platform/win32/post_gate.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_set>

namespace mutual::platform::win32 {
namespace {

// Posters share the lock across their check and PostMessageA; closing takes
// it alone, so no post can slip in after the check but land after the close.
struct PostGate {
    std::shared_mutex lock;
    std::unordered_set<HWND> closed;
};

PostGate& gate() {
    static PostGate instance;
    return instance;
}

}  // namespace

bool gatedPost(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    PostGate& posts = gate();
    std::shared_lock<std::shared_mutex> guard(posts.lock);
    // A null window would make a thread message of it.
    if (window == nullptr || (!posts.closed.empty() && posts.closed.count(window) != 0)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    return PostMessageA(window, message, wParam, lParam) != 0;
}

bool closeToPosts(HWND window) {
    PostGate& posts = gate();
    std::unique_lock<std::shared_mutex> guard(posts.lock);
    return posts.closed.insert(window).second;
}

void forgetClosed(HWND window) {
    PostGate& posts = gate();
    std::unique_lock<std::shared_mutex> guard(posts.lock);
    posts.closed.erase(window);
}

}  // namespace mutual::platform::win32

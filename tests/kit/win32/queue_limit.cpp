// The posted-message limit of Windows (10,000 per thread), for test programs
// under Wine, which sets none. Linked into every Windows suite itself (not
// through the kit's library, which would leave it out): before main it
// points the program's own imports of PostMessageA, GetMessageA, PeekMessageA
// and DestroyWindow (the library is linked in statically, so they are its
// imports too) at counting stand-ins:
//   - a post to a window whose thread holds 10,000 counted posts fails with
//     ERROR_NOT_ENOUGH_QUOTA, as on Windows;
//   - a counted post leaves the count when GetMessageA or PeekMessageA
//     (PM_REMOVE) takes it, or when its window is destroyed.
// Posts that do not go through the program's imports (Winsock's read
// notifications, which Wine posts itself) are not counted: the emulated
// queue is a little roomier than a real one.
#include <windows.h>

#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include "kit/wine.h"

namespace {

constexpr int kQueueLimit = 10000;

using PostMessageFunction = BOOL(WINAPI*)(HWND, UINT, WPARAM, LPARAM);
using GetMessageFunction = BOOL(WINAPI*)(LPMSG, HWND, UINT, UINT);
using PeekMessageFunction = BOOL(WINAPI*)(LPMSG, HWND, UINT, UINT, UINT);
using DestroyWindowFunction = BOOL(WINAPI*)(HWND);

PostMessageFunction realPostMessage;
GetMessageFunction realGetMessage;
PeekMessageFunction realPeekMessage;
DestroyWindowFunction realDestroyWindow;

using PostKey = std::tuple<HWND, UINT, WPARAM, LPARAM>;

// The counted posts still queued for one thread.
struct ThreadQueue {
    int count = 0;
    std::map<PostKey, int> waiting;
};

std::mutex queuesLock;
std::unordered_map<DWORD, ThreadQueue> queues;

BOOL WINAPI countedPostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    const DWORD thread = window != nullptr ? GetWindowThreadProcessId(window, nullptr) : 0;
    if (thread == 0) return realPostMessage(window, message, wParam, lParam);
    // Held across the real post, so that a taker cannot meet the post before it is counted.
    std::lock_guard<std::mutex> guard(queuesLock);
    ThreadQueue& queue = queues[thread];
    if (queue.count >= kQueueLimit) {
        SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        return FALSE;
    }
    if (!realPostMessage(window, message, wParam, lParam)) return FALSE;
    ++queue.count;
    ++queue.waiting[PostKey{window, message, wParam, lParam}];
    return TRUE;
}

// A message the calling thread has taken out of its queue.
void taken(const MSG& message) {
    std::lock_guard<std::mutex> guard(queuesLock);
    auto queue = queues.find(GetCurrentThreadId());
    if (queue == queues.end()) return;
    auto post = queue->second.waiting.find(PostKey{message.hwnd, message.message, message.wParam, message.lParam});
    if (post == queue->second.waiting.end()) return;
    --queue->second.count;
    if (--post->second == 0) queue->second.waiting.erase(post);
}

BOOL WINAPI countedGetMessage(LPMSG message, HWND window, UINT first, UINT last) {
    const BOOL result = realGetMessage(message, window, first, last);
    if (result > 0) taken(*message);
    return result;
}

BOOL WINAPI countedPeekMessage(LPMSG message, HWND window, UINT first, UINT last, UINT flags) {
    const BOOL result = realPeekMessage(message, window, first, last, flags);
    if (result && (flags & PM_REMOVE) != 0) taken(*message);
    return result;
}

// Windows throws away what was still queued for a window it destroys.
BOOL WINAPI countedDestroyWindow(HWND window) {
    const DWORD thread = GetWindowThreadProcessId(window, nullptr);
    const BOOL result = realDestroyWindow(window);
    if (!result || thread == 0) return result;
    std::lock_guard<std::mutex> guard(queuesLock);
    auto queue = queues.find(thread);
    if (queue == queues.end()) return result;
    for (auto post = queue->second.waiting.begin(); post != queue->second.waiting.end();) {
        if (std::get<0>(post->first) == window) {
            queue->second.count -= post->second;
            post = queue->second.waiting.erase(post);
        } else {
            ++post;
        }
    }
    return result;
}

// Points every import of the program that resolves to `real` at `replacement`.
bool redirectImport(void* real, void* replacement) {
    auto* base = reinterpret_cast<unsigned char*>(GetModuleHandleA(nullptr));
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (directory.VirtualAddress == 0) return false;
    bool redirected = false;
    for (auto* module = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
         module->Name != 0; ++module) {
        for (auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + module->FirstThunk); slot->u1.Function != 0;
             ++slot) {
            if (reinterpret_cast<void*>(slot->u1.Function) != real) continue;
            DWORD previous = 0;
            if (!VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, PAGE_READWRITE, &previous)) continue;
            slot->u1.Function = reinterpret_cast<decltype(slot->u1.Function)>(replacement);
            VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, previous, &previous);
            redirected = true;
        }
    }
    return redirected;
}

template <typename Function>
bool hook(HMODULE user32, const char* name, Function* real, Function replacement) {
    *real = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(user32, name)));
    return *real != nullptr && redirectImport(reinterpret_cast<void*>(*real), reinterpret_cast<void*>(replacement));
}

// Windows itself enforces the limit: only Wine gets the stand-ins.
const bool installed = [] {
    if (!mutual::test::runningUnderWine()) return false;
    HMODULE user32 = GetModuleHandleA("user32.dll");
    if (user32 == nullptr) return false;
    const bool posts = hook(user32, "PostMessageA", &realPostMessage, countedPostMessage);
    hook(user32, "GetMessageA", &realGetMessage, countedGetMessage);
    hook(user32, "PeekMessageA", &realPeekMessage, countedPeekMessage);
    hook(user32, "DestroyWindow", &realDestroyWindow, countedDestroyWindow);
    if (posts) mutual::test::markQueueLimitEmulated();
    return posts;
}();

}  // namespace

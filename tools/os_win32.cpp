#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>

#include "os.h"

namespace cli::os {

namespace {

std::atomic<bool> interruptSeen{false};

BOOL WINAPI onConsoleEvent(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
        interruptSeen = true;
        return TRUE;
    }
    return FALSE;
}

}  // namespace

void prepareConsole() { SetConsoleOutputCP(CP_UTF8); }

void catchInterrupts() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

bool interrupted() { return interruptSeen; }

std::string gbkToUtf8(const std::string& gbk) {
    if (gbk.empty()) {
        return gbk;
    }
    const int size = static_cast<int>(gbk.size());
    const int wide = MultiByteToWideChar(936, 0, gbk.data(), size, nullptr, 0);
    std::wstring text(static_cast<std::size_t>(wide), L'\0');
    MultiByteToWideChar(936, 0, gbk.data(), size, text.data(), wide);
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), wide, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), wide, out.data(), bytes, nullptr, nullptr);
    return out;
}

}  // namespace cli::os

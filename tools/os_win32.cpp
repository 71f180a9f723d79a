#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>

#include "os.h"

namespace cli::os {

namespace {

std::atomic<int> signalSeen{0};

BOOL WINAPI onConsoleEvent(DWORD event) {
    const int signal = event == CTRL_C_EVENT       ? kInterrupt
                       : event == CTRL_BREAK_EVENT ? kTerminate
                       : event == CTRL_CLOSE_EVENT ? kHangUp
                                                   : 0;
    if (signal == 0) {
        return FALSE;
    }
    int none = 0;
    signalSeen.compare_exchange_strong(none, signal);
    return TRUE;
}

}  // namespace

void prepareConsole() { SetConsoleOutputCP(CP_UTF8); }

void catchSignals() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

std::string hostName() {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof name;
    return GetComputerNameA(name, &size) ? std::string(name, size) : std::string();
}

int caughtSignal() { return signalSeen; }

std::string signalName(int signal) {
    switch (signal) {
        case kHangUp:
            return "console closed";
        case kInterrupt:
            return "Ctrl+C";
        case kTerminate:
            return "Ctrl+Break";
        default:
            return "signal " + std::to_string(signal);
    }
}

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

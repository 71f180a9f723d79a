/*
 * Implements the same operating system layer on Windows, where text is UTF-16 inside the system
 * and UTF-8 in the tool. wmain converts the arguments before handing them to toolMain. Console
 * events take the place of signals: once catchSignals() has registered the handler, the first
 * event is kept in signalSeen for caughtSignal() to report.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

#include "os.h"

namespace cli::os {

namespace {

// Atomic because Windows calls the console handler on a separate thread.
std::atomic<int> signalSeen{0};

BOOL WINAPI onConsoleEvent(DWORD event) {
    const int signal = event == CTRL_C_EVENT       ? kInterrupt
                       : event == CTRL_BREAK_EVENT ? kTerminate
                       : event == CTRL_CLOSE_EVENT ? kHangUp
                                                   : 0;
    // FALSE passes events not handled here on to the next handler; TRUE below keeps the default
    // one from ending the process.
    if (signal == 0) {
        return FALSE;
    }
    int none = 0;
    // Succeeds only while the value is still 0, so a later event does not replace the first.
    signalSeen.compare_exchange_strong(none, signal);
    return TRUE;
}

}  // namespace

void prepareConsole() { SetConsoleOutputCP(CP_UTF8); }

void catchSignals() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

std::string hostName() {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    // Goes in as the room in the buffer and comes back as the length of the name without its
    // terminator.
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
    // MultiByteToWideChar treats a length of 0 as an error, so empty text is answered here.
    if (gbk.empty()) {
        return gbk;
    }
    const int size = static_cast<int>(gbk.size());
    // Each conversion runs twice, first to learn the size and then to fill. The name 日志 is 4 bytes
    // in GBK, 2 units in UTF-16 and 6 bytes in UTF-8.
    const int wide = MultiByteToWideChar(936, 0, gbk.data(), size, nullptr, 0);
    std::wstring text(static_cast<std::size_t>(wide), L'\0');
    MultiByteToWideChar(936, 0, gbk.data(), size, text.data(), wide);
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), wide, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), wide, out.data(), bytes, nullptr, nullptr);
    return out;
}

std::filesystem::path pathFromUtf8(const std::string& text) {
    // u8path reads the bytes as UTF-8 and holds them as UTF-16.
    return std::filesystem::u8path(text);
}

namespace {

std::string utf8Of(const wchar_t* wide) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    // The length -1 makes the size include the terminator, so 1 is an empty string and 0 a failed
    // conversion.
    if (size <= 1) return std::string();
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, &text[0], size, nullptr, nullptr);
    text.pop_back();  // the terminator
    return text;
}

}  // namespace

std::tm calendarTime(std::time_t seconds, bool utc) {
    std::tm out{};
    (void)(utc ? gmtime_s(&out, &seconds) : localtime_s(&out, &seconds));
    return out;
}

}  // namespace cli::os

// The UTF-16 arguments (-municode), in UTF-8 for the tool.
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) arguments.push_back(cli::os::utf8Of(argv[i]));
    std::vector<char*> pointers;
    // Pointers are taken only once the vector is complete: had it grown afterwards, its strings
    // could have moved and left them dangling.
    for (std::string& argument : arguments) pointers.push_back(&argument[0]);
    // toolMain gets the null pointer after the last argument that C programs expect in argv.
    pointers.push_back(nullptr);
    return cli::toolMain(argc, pointers.data());
}

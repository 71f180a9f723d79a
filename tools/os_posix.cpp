/*
 * Implements the tool's operating system layer on POSIX and holds the program's entry point. After
 * catchSignals(), a handler records the first signal in signalSeen, which the subcommands poll
 * through caughtSignal(). Text conversion goes through iconv, while paths and arguments pass
 * through as the bytes they are.
 */
#include <iconv.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "os.h"

namespace cli::os {

namespace {

// A handler may interrupt the program at any instruction, so it does no more than read and write
// this one flag of the type the standard allows for that.
volatile std::sig_atomic_t signalSeen = 0;

void onSignal(int signal) {
    if (signalSeen == 0) {
        // Installed for three signals only, so whatever is neither SIGHUP nor SIGINT is SIGTERM.
        signalSeen = signal == SIGHUP ? kHangUp : signal == SIGINT ? kInterrupt : kTerminate;
    }
}

}  // namespace

void prepareConsole() {}

void catchSignals() {
    // The flags stay zero, without SA_RESTART, so a blocking call can return with EINTR and its
    // caller gets to look at caughtSignal().
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

int caughtSignal() { return signalSeen; }

std::string hostName() {
    // The last byte is held back and stays zero, since gethostname need not terminate a name that
    // it cuts off.
    char name[256] = {};
    return gethostname(name, sizeof name - 1) == 0 ? std::string(name) : std::string();
}

std::string signalName(int signal) {
    switch (signal) {
        case kHangUp:
            return "SIGHUP";
        case kInterrupt:
            return "SIGINT";
        case kTerminate:
            return "SIGTERM";
        default:
            return "signal " + std::to_string(signal);
    }
}

std::string gbkToUtf8(const std::string& gbk) {
    iconv_t converter = iconv_open("UTF-8", "GBK");
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        // Where iconv has no GBK converter, the text is returned unconverted.
        return gbk;
    }
    std::string out;
    char* in = const_cast<char*>(gbk.data());
    std::size_t inLeft = gbk.size();
    char buffer[4096];
    while (inLeft > 0) {
        char* next = buffer;
        std::size_t room = sizeof buffer;
        const std::size_t result = iconv(converter, &in, &inLeft, &next, &room);
        out.append(buffer, static_cast<std::size_t>(next - buffer));
        // E2BIG only means that the buffer is full, and the next round goes on with an empty one.
        // Other errors cost one input byte, so the loop always advances, even past a lone lead
        // byte at the end.
        if (result == static_cast<std::size_t>(-1) && errno != E2BIG) {
            out += "\xEF\xBF\xBD";  // U+FFFD for the byte that does not convert
            ++in;
            --inLeft;
        }
    }
    iconv_close(converter);
    return out;
}

std::filesystem::path pathFromUtf8(const std::string& text) { return std::filesystem::path(text); }

std::tm calendarTime(std::time_t seconds, bool utc) {
    std::tm out{};
    (void)(utc ? gmtime_r(&seconds, &out) : localtime_r(&seconds, &out));
    return out;
}

}  // namespace cli::os

int main(int argc, char** argv) { return cli::toolMain(argc, argv); }

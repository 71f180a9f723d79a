// What the tool needs of the operating system beyond the library: the
// console, signals, text conversion and the calendar of a time. os_<platform>.cpp are the only files
// of the tool that name the operating system; sockets, serial lines and
// clocks come from the library's platform layer.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>

namespace cli {

// The tool itself, on its arguments in UTF-8. The program's entry point is
// the platform's (os_<platform>.cpp): main on POSIX, wmain on Windows, which
// takes the command line as UTF-16, so that no argument passes through the
// system's ANSI code page (a folder named 日志 under code page 1252, say).
int toolMain(int argc, char** argv);

}  // namespace cli

namespace cli::os {

// The signals that end a subcommand, by their POSIX numbers (on Windows:
// Ctrl+C, Ctrl+Break and the console's closing).
constexpr int kHangUp = 1;      // SIGHUP: the terminal or SSH session went
constexpr int kInterrupt = 2;   // SIGINT: Ctrl+C
constexpr int kTerminate = 15;  // SIGTERM
// The status a shell gives a program that a closed pipe ended (SIGPIPE).
constexpr int kBrokenPipeStatus = 141;

// Lets the console show UTF-8 text.
void prepareConsole();

// From now on SIGINT, SIGTERM and SIGHUP only record which came, so that
// every subcommand ends through its own path (engine and log closed, a
// summary printed). A write to a pipe whose reader has gone fails instead of
// ending the process, so that the tool notices and ends the same way.
void catchSignals();
// The first signal that came (kHangUp, kInterrupt, kTerminate), or 0.
int caughtSignal();
inline bool interrupted() { return caughtSignal() != 0; }
// "SIGINT", ...
std::string signalName(int signal);

// The path that UTF-8 text names: opened as UTF-16 on Windows, whatever the
// system's code page.
std::filesystem::path pathFromUtf8(const std::string& text);

// This machine's name, "" when the system does not say.
std::string hostName();

// Code page 936 (GBK) to UTF-8; a byte that is not GBK becomes U+FFFD.
std::string gbkToUtf8(const std::string& gbk);

// The calendar time of seconds, in UTC or in the local zone. The reentrant
// forms: the HTTP server of --metrics (civetweb) calls gmtime on threads of
// its own, and the plain forms share one buffer.
std::tm calendarTime(std::time_t seconds, bool utc);

}  // namespace cli::os

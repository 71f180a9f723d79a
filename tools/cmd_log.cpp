// mutual log: prints daily log files, which are written in code page 936,
// as UTF-8; with --follow, the lines of a log folder's daily file as they
// are written, from one day's file to the next.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <thread>

#include "daily_log_file.h"
#include "options.h"
#include "os.h"
#include "usage_error.h"

namespace cli {

namespace {

constexpr int kFollowPollMs = 200;

struct LogOptions {
    std::vector<std::string> files;
    bool follow = false;
};

std::string readLogFile(const std::string& path) {
    if (path == "-") {
        return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    }
    std::error_code error;
    const std::filesystem::path file = os::pathFromUtf8(path);
    if (std::filesystem::is_directory(file, error)) {
        throw UsageError("cannot read log file " + path + ": it is a folder (--follow " + path +
                         " follows its daily files)");
    }
    errno = 0;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw UsageError("cannot read log file " + path + ": " +
                         (errno != 0 ? std::strerror(errno) : "it cannot be opened"));
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        throw UsageError("cannot read log file " + path + ": " + std::strerror(errno));
    }
    return text;
}

// The files end their lines with CR LF.
std::string withoutCarriageReturns(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            out += text[i];
        }
    }
    return out;
}

// Prints the whole lines of text, keeps a line not yet ended (a character's
// two bytes may be split between two reads). False once stdout is gone.
bool printLines(std::string& pending) {
    const std::size_t end = pending.rfind('\n');
    if (end == std::string::npos) {
        return true;
    }
    std::cout << withoutCarriageReturns(os::gbkToUtf8(pending.substr(0, end + 1)));
    std::cout.flush();
    pending.erase(0, end + 1);
    return static_cast<bool>(std::cout);
}

// Follows the day's file of folder: what is written from now on, and at the
// change of day the next day's file from its start.
int followFolder(const std::string& folder) {
    std::error_code error;
    if (!std::filesystem::is_directory(os::pathFromUtf8(folder), error)) {
        throw UsageError("cannot follow " + folder + ": it is not a log folder (kivLog or customLog)");
    }
    std::string file = todaysLogFile(folder);
    std::uintmax_t offset = std::filesystem::file_size(os::pathFromUtf8(file), error);
    if (error) {
        offset = 0;  // not written yet today: from its first line
    }
    std::cerr << "following " << file << " and the days after it; Ctrl+C ends" << std::endl;
    std::string pending;
    while (!os::interrupted()) {
        std::ifstream in(os::pathFromUtf8(file), std::ios::binary);
        if (in) {
            in.seekg(static_cast<std::streamoff>(offset));
            const std::string more((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            offset += more.size();
            pending += more;
            if (!printLines(pending)) {
                return os::kBrokenPipeStatus;
            }
        }
        const std::string today = todaysLogFile(folder);
        if (today != file) {
            // The rest of yesterday's file was read above; a line it left
            // open is ended here.
            if (!pending.empty()) {
                pending += '\n';
                printLines(pending);
            }
            file = today;
            offset = 0;
            std::cerr << "following " << file << std::endl;
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kFollowPollMs));
    }
    return 128 + os::caughtSignal();
}

int runLog(const LogOptions& options) {
    if (options.follow) {
        if (options.files.size() != 1 || options.files[0] == "-") {
            throw UsageError("--follow takes one log folder, e.g. mutual log --follow kivLog");
        }
        return followFolder(options.files[0]);
    }
    std::vector<std::string> contents;
    for (const std::string& file : options.files) {
        contents.push_back(readLogFile(file));
    }
    for (const std::string& content : contents) {
        std::cout << withoutCarriageReturns(os::gbkToUtf8(content));
    }
    std::cout.flush();
    return kExitAnswered;
}

}  // namespace

Command addLogCommand(CLI::App& app) {
    auto options = std::make_shared<LogOptions>();
    CLI::App* command = app.add_subcommand("log", "Print daily log files (code page 936) as UTF-8");
    command->add_option("file", options->files, "Log files, e.g. kivLog/m2024-03-03.log; - reads standard input")
        ->required();
    command->add_flag("-f,--follow", options->follow,
                      "Follow a log folder (e.g. kivLog): print today's lines as they are written, then the next "
                      "day's, until interrupted");
    return Command{command, [options] { return runLog(*options); }};
}

}  // namespace cli

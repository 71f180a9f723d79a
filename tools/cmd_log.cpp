// mutual log: prints daily log files, which are written in code page 936,
// as UTF-8.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>

#include "options.h"
#include "os.h"
#include "usage_error.h"

namespace cli {

namespace {

std::string readLogFile(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        throw UsageError("cannot read log file " + path + ": " +
                         (std::filesystem::exists(path, error) ? "it is not a file" : "it does not exist"));
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw UsageError("cannot read log file " + path);
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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

int runLog(const std::vector<std::string>& files) {
    std::vector<std::string> contents;
    for (const std::string& file : files) {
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
    auto files = std::make_shared<std::vector<std::string>>();
    CLI::App* command = app.add_subcommand("log", "Print daily log files (code page 936) as UTF-8");
    command->add_option("file", *files, "Log files, e.g. kivLog/m2024-03-03.log")->required();
    return Command{command, [files] { return runLog(*files); }};
}

}  // namespace cli

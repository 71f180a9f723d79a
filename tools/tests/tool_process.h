// Runs the built mutual tool as a child process, in the working directory,
// with its output caught in files.
#pragma once

#include <string>
#include <vector>

#include "kit/child_process.h"

namespace clitest {

struct Run {
    int status = -1;  // exit status; -1 when it did not end by itself
    std::string out;
    std::string err;
};

// Runs the tool with args and waits up to timeoutSeconds for it to end.
Run runTool(const std::vector<std::string>& args, int timeoutSeconds = 60);

// Runs the tool with its stdout a pipe whose reader has already gone.
Run runToolIntoClosedPipe(const std::vector<std::string>& args, int timeoutSeconds = 60);
// Runs the tool with text on its standard input.
Run runToolWithInput(const std::vector<std::string>& args, const std::string& input, int timeoutSeconds = 60);

// A process that runs beside the test: the tool (sim, listen) or a helper
// such as socat. Stopped with SIGTERM when the object goes.
class Background {
public:
    // program: a path, or "" for the tool itself.
    Background(const std::string& program, const std::vector<std::string>& args);
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // Waits up to timeoutMs until the process has printed text, or text as
    // many times as count; false as soon as it has ended without.
    bool waitForOutput(const std::string& text, int timeoutMs = 20000) const;
    bool waitForCount(const std::string& text, int count, int timeoutMs = 20000) const;
    std::string output() const;
    // Sends the signal and waits for the end; answers the exit status, -1
    // when the process did not end by itself within 20 s.
    int stop(int signal);
    // Waits up to timeoutMs for the process to end by itself.
    int wait(int timeoutMs);

private:
    std::string outFile;
    mutual::test::ChildProcess process;
};

// How often part stands in text.
int countOf(const std::string& text, const std::string& part);

// The port a "sim" printed in its first line ("... on UDP port N").
int simPort(const Background& sim);

// A socat pair of pseudo-terminals, linked as two paths in the working
// directory.
class PtyPair {
public:
    PtyPair();
    bool ready() const { return linked; }
    std::string end(int which) const;  // 0 or 1, absolute paths

private:
    std::string first;
    std::string second;
    Background socat;
    bool linked = false;
};

}  // namespace clitest

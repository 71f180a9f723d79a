// A program that runs beside a test, with a time-out on every wait: the tool
// under test, socat, or wine with a Windows program. Its input is empty; its
// output and errors go to files or to the test's own. posix/child_process.cpp
// starts it; on Windows nothing starts (started() is false).
#pragma once

#include <string>
#include <vector>

namespace mutual::test {

class ChildProcess {
public:
    // Starts program (a path, or a name looked up in PATH) with args, in
    // folder (empty: the working directory). outFile and errFile receive its
    // output and errors (empty: the test's own); inFile is its input (empty:
    // none); outFd, when not -1, is its output instead of outFile.
    ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::string& outFile = "",
                 const std::string& errFile = "", const std::string& folder = "", const std::string& inFile = "",
                 int outFd = -1);
    // Kills it and waits for the end, unless it has ended.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid > 0; }
    // Waits up to timeoutMs for the end; true once it has ended.
    bool wait(int timeoutMs);
    // Ended by now; what it ended with is left for wait to take.
    bool hasEnded() const;
    // Sends signal (SIGTERM, SIGINT, ...), waits up to timeoutMs for the end,
    // and kills it when it has not ended by then. Nothing once it has ended.
    void stop(int signal, int timeoutMs);
    // Its exit status once it has ended by exit; -1 while it runs, when a
    // signal ended it, or when it never started.
    int exitStatus() const { return status; }

private:
    int pid = -1;
    bool ended = false;
    int status = -1;
};

}  // namespace mutual::test

#include "tool_process.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kit/temp_dir.h"
#include "kit/wait.h"

namespace clitest {

namespace {

using mutual::test::readFile;

// How long a process asked to end may take before it is killed.
constexpr int kStopMs = 20000;

// A file name of its own for every output caught, in the working directory.
std::string outputName(const char* kind) {
    static std::atomic<int> counter{0};
    return (std::filesystem::current_path() /
            (".output-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "." + kind))
        .string();
}

}  // namespace

Run runTool(const std::vector<std::string>& args, int timeoutSeconds) {
    const std::string out = outputName("out");
    const std::string err = outputName("err");
    Run run;
    {
        mutual::test::ChildProcess tool(MUTUAL_CLI_PATH, args, out, err);
        if (tool.wait(timeoutSeconds * 1000)) {
            run.status = tool.exitStatus();
        }
    }  // killed here when it did not end by itself
    run.out = readFile(out);
    run.err = readFile(err);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return run;
}

namespace {

// Runs the tool as it is set up and waits for its end; what it printed is
// read and its files removed.
Run finish(mutual::test::ChildProcess& tool, const std::string& out, const std::string& err, int timeoutSeconds) {
    Run run;
    if (tool.wait(timeoutSeconds * 1000)) {
        run.status = tool.exitStatus();
    }
    tool.stop(SIGKILL, kStopMs);
    run.out = out.empty() ? "" : readFile(out);
    run.err = readFile(err);
    if (!out.empty()) std::filesystem::remove(out);
    std::filesystem::remove(err);
    return run;
}

}  // namespace

Run runToolIntoClosedPipe(const std::vector<std::string>& args, int timeoutSeconds) {
    int ends[2];
    if (pipe(ends) != 0) {
        return Run{};
    }
    close(ends[0]);  // the reader is gone before the tool writes
    const std::string err = outputName("err");
    mutual::test::ChildProcess tool(MUTUAL_CLI_PATH, args, "", err, "", "", ends[1]);
    close(ends[1]);
    return finish(tool, "", err, timeoutSeconds);
}

Run runToolWithInput(const std::vector<std::string>& args, const std::string& input, int timeoutSeconds) {
    const std::string in = outputName("in");
    std::ofstream(in, std::ios::binary) << input;
    const std::string out = outputName("out");
    const std::string err = outputName("err");
    mutual::test::ChildProcess tool(MUTUAL_CLI_PATH, args, out, err, "", in);
    const Run run = finish(tool, out, err, timeoutSeconds);
    std::filesystem::remove(in);
    return run;
}

Background::Background(const std::string& program, const std::vector<std::string>& args)
    : outFile(outputName("bg")), process(program.empty() ? MUTUAL_CLI_PATH : program, args, outFile, outFile + ".err") {}

Background::~Background() { stop(SIGTERM); }

bool Background::waitForOutput(const std::string& text, int timeoutMs) const {
    return waitForCount(text, 1, timeoutMs);
}

bool Background::waitForCount(const std::string& text, int count, int timeoutMs) const {
    // What an ended process printed is all there is: the output is read once
    // more after it was seen to end.
    waiting::waitFor([&] { return process.hasEnded() || countOf(output(), text) >= count; }, timeoutMs);
    return countOf(output(), text) >= count;
}

std::string Background::output() const { return readFile(outFile) + readFile(outFile + ".err"); }

int Background::stop(int signal) {
    process.stop(signal, kStopMs);
    return process.exitStatus();
}

int Background::wait(int timeoutMs) {
    process.wait(timeoutMs);
    return process.exitStatus();
}

int countOf(const std::string& text, const std::string& part) {
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

int simPort(const Background& sim) {
    const std::string marker = "on UDP port ";
    int port = -1;
    waiting::waitFor(
        [&] {
            const std::string text = sim.output();
            const std::size_t at = text.find(marker);
            if (at == std::string::npos || text.find('\n', at) == std::string::npos) {
                return false;
            }
            port = std::atoi(text.c_str() + at + marker.size());
            return true;
        },
        20000);
    return port;
}

PtyPair::PtyPair()
    : first((std::filesystem::current_path() / "ttyA").string()),
      second((std::filesystem::current_path() / "ttyB").string()),
      socat("socat", {"pty,raw,echo=0,link=" + first, "pty,raw,echo=0,link=" + second}) {
    linked = waiting::waitFor(
        [&] { return std::filesystem::exists(first) && std::filesystem::exists(second); }, 20000);
}

std::string PtyPair::end(int which) const { return which == 0 ? first : second; }

}  // namespace clitest

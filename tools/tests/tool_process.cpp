#include "tool_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "kit/temp_dir.h"
#include "kit/wait.h"

extern char** environ;

namespace clitest {

namespace {

using mutual::test::readFile;

// A file name of its own for every output caught, in the working directory.
std::string outputName(const char* kind) {
    static std::atomic<int> counter{0};
    return (std::filesystem::current_path() /
            (".output-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "." + kind))
        .string();
}

int spawn(const std::string& program, const std::vector<std::string>& args, const std::string& out,
          const std::string& err) {
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

// Waits for pid to end; answers its exit status, or -1 after timeoutMs.
int waitFor(int pid, int timeoutMs, bool* ended) {
    int raw = 0;
    *ended = waiting::waitFor([&] { return waitpid(pid, &raw, WNOHANG) == pid; }, timeoutMs);
    return *ended && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

void endForSure(int pid) {
    bool ended = false;
    waitFor(pid, 20000, &ended);
    if (!ended) {
        kill(pid, SIGKILL);
        waitFor(pid, 20000, &ended);
    }
}

}  // namespace

Run runTool(const std::vector<std::string>& args, int timeoutSeconds) {
    const std::string out = outputName("out");
    const std::string err = outputName("err");
    Run run;
    const int pid = spawn(MUTUAL_CLI_PATH, args, out, err);
    if (pid > 0) {
        bool ended = false;
        run.status = waitFor(pid, timeoutSeconds * 1000, &ended);
        if (!ended) {
            kill(pid, SIGKILL);
            endForSure(pid);
        }
    }
    run.out = readFile(out);
    run.err = readFile(err);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return run;
}

Background::Background(const std::string& program, const std::vector<std::string>& args) : outFile(outputName("bg")) {
    pid = spawn(program.empty() ? MUTUAL_CLI_PATH : program, args, outFile, outFile + ".err");
}

Background::~Background() {
    if (pid > 0) {
        stop(SIGTERM);
    }
}

bool Background::waitForOutput(const std::string& text, int timeoutMs) const {
    return waitForCount(text, 1, timeoutMs);
}

bool Background::waitForCount(const std::string& text, int count, int timeoutMs) const {
    // What an ended process printed is all there is: the output is read once
    // more after it was seen to end.
    waiting::waitFor([&] { return hasEnded() || countOf(output(), text) >= count; }, timeoutMs);
    return countOf(output(), text) >= count;
}

bool Background::hasEnded() const {
    if (pid <= 0) {
        return true;
    }
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

std::string Background::output() const { return readFile(outFile) + readFile(outFile + ".err"); }

int Background::stop(int signal) {
    if (pid > 0) {
        kill(pid, signal);
        bool ended = false;
        status = waitFor(pid, 20000, &ended);
        if (!ended) {
            kill(pid, SIGKILL);
            endForSure(pid);
        }
        pid = -1;
    }
    return status;
}

int Background::wait(int timeoutMs) {
    if (pid > 0) {
        bool ended = false;
        status = waitFor(pid, timeoutMs, &ended);
        if (ended) {
            pid = -1;
        }
    }
    return status;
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

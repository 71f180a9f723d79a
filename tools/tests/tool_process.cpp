#include "tool_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace clitest {

namespace {

using Clock = std::chrono::steady_clock;

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file name of its own for every output caught, in the working directory.
std::string outputName(const char* kind) {
    static std::atomic<int> counter{0};
    return (std::filesystem::current_path() /
            (".output-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "." + kind))
        .string();
}

// stdinPath: a file for standard input; outFd: a descriptor for stdout
// instead of the file out, when not -1.
int spawn(const std::string& program, const std::vector<std::string>& args, const std::string& out,
          const std::string& err, const std::string& stdinPath = "/dev/null", int outFd = -1) {
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, stdinPath.c_str(), O_RDONLY, 0);
    if (outFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

// Waits for pid to end; answers its exit status, or -1 after timeoutMs.
int waitFor(int pid, int timeoutMs, bool* ended) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int raw = 0;
    while (true) {
        const pid_t done = waitpid(pid, &raw, WNOHANG);
        if (done == pid) {
            *ended = true;
            return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        }
        if (Clock::now() >= deadline) {
            *ended = false;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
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
    run.out = readAll(out);
    run.err = readAll(err);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return run;
}

namespace {

Run finish(int pid, const std::string& out, const std::string& err, int timeoutSeconds) {
    Run run;
    if (pid > 0) {
        bool ended = false;
        run.status = waitFor(pid, timeoutSeconds * 1000, &ended);
        if (!ended) {
            kill(pid, SIGKILL);
            endForSure(pid);
        }
    }
    run.out = readAll(out);
    run.err = readAll(err);
    std::filesystem::remove(out);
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
    const int pid = spawn(MUTUAL_CLI_PATH, args, "", err, "/dev/null", ends[1]);
    close(ends[1]);
    return finish(pid, "", err, timeoutSeconds);
}

Run runToolWithInput(const std::vector<std::string>& args, const std::string& input, int timeoutSeconds) {
    const std::string in = outputName("in");
    std::ofstream(in, std::ios::binary) << input;
    const std::string out = outputName("out");
    const std::string err = outputName("err");
    const Run run = finish(spawn(MUTUAL_CLI_PATH, args, out, err, in), out, err, timeoutSeconds);
    std::filesystem::remove(in);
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
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (countOf(output(), text) < count) {
        // What an ended process printed is all there is; one more look first.
        const bool ended = hasEnded();
        if (countOf(output(), text) >= count) {
            break;
        }
        if (ended || Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool Background::hasEnded() const {
    if (pid <= 0) {
        return true;
    }
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

std::string Background::output() const { return readAll(outFile) + readAll(outFile + ".err"); }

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

int freeUdpPort() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

int simPort(const Background& sim) {
    const std::string marker = "on UDP port ";
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
        const std::string text = sim.output();
        const std::size_t at = text.find(marker);
        if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
            return std::atoi(text.c_str() + at + marker.size());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

PtyPair::PtyPair()
    : first((std::filesystem::current_path() / "ttyA").string()),
      second((std::filesystem::current_path() / "ttyB").string()),
      socat("socat", {"pty,raw,echo=0,link=" + first, "pty,raw,echo=0,link=" + second}) {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
    while (!(std::filesystem::exists(first) && std::filesystem::exists(second)) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    linked = std::filesystem::exists(first) && std::filesystem::exists(second);
}

std::string PtyPair::end(int which) const { return which == 0 ? first : second; }

}  // namespace clitest

/*
 * Starts a program with redirected streams, then polls, signals and reaps it. The exit can be
 * collected only once, so wait records it in ended and status, and the other methods consult ended
 * before touching the pid again.
 */
#include "kit/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "kit/wait.h"

extern char** environ;

namespace mutual::test {

namespace {

// The hard end of a process that does not stop when asked.
constexpr int kKillWaitMs = 20000;

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::string& outFile, const std::string& errFile, const std::string& folder,
                           const std::string& inFile, int outFd) {
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer into words, which must not change before the spawn.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inFile.empty() ? "/dev/null" : inFile.c_str(), O_RDONLY, 0);
    // A given descriptor wins over outFile.
    if (outFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    } else if (!outFile.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (!errFile.empty()) posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Actions run in order, so relative stream paths above are opened from the parent's folder,
    // before the change.
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t child = -1;
    if (posix_spawnp(&child, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) pid = child;
    posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() { stop(SIGKILL, kKillWaitMs); }

bool ChildProcess::wait(int timeoutMs) {
    if (!started() || ended) return ended;
    int raw = 0;
    ended = waiting::waitFor([&] { return waitpid(pid, &raw, WNOHANG) == pid; }, timeoutMs);
    // Death by a signal is reported as -1.
    if (ended) status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return ended;
}

bool ChildProcess::hasEnded() const {
    if (!started() || ended) return true;
    siginfo_t info{};
    // WNOWAIT leaves the ended child collectable, so a later wait still gets its status.
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

void ChildProcess::stop(int signal, int timeoutMs) {
    // Once reaped, the pid may belong to another process, so it must not be signalled.
    if (!started() || ended) return;
    kill(pid, signal);
    if (!wait(timeoutMs)) {
        kill(pid, SIGKILL);
        wait(kKillWaitMs);
    }
}

}  // namespace mutual::test

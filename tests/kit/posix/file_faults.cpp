/*
 * Provokes file system failures through a device link and process resource limits. The size limit
 * is set in a forked child, so the parent keeps its own; the child's answer returns through a pipe
 * and its end through waitpid. The descriptor limit is lowered in this process and restored after
 * the call.
 */
#include "kit/file_faults.h"

#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mutual::test {

bool linkToFullDevice(const std::string& link) {
    struct stat device {};
    // Only a character device will do; an ordinary file of that name would accept writes.
    if (::stat("/dev/full", &device) != 0 || !S_ISCHR(device.st_mode)) return false;
    return ::symlink("/dev/full", link.c_str()) == 0;
}

namespace {

[[noreturn]] void runChild(int reportFd, std::uint64_t limitBytes, const std::function<std::string()>& body) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    limit.rlim_cur = static_cast<rlim_t>(limitBytes);
    limit.rlim_max = static_cast<rlim_t>(limitBytes);
    // Exit code 3 means the limit was not set, 4 that the report could not be sent.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    std::string report = body();
    for (std::size_t sent = 0; sent < report.size();) {
        ssize_t written = ::write(reportFd, report.data() + sent, report.size() - sent);
        if (written <= 0) ::_exit(4);
        sent += static_cast<std::size_t>(written);
    }
    ::_exit(0);  // no exit handlers of the parent's test program
}

}  // namespace

bool withoutFreeDescriptors(const std::function<void()>& body) {
    rlimit saved{};
    if (::getrlimit(RLIMIT_NOFILE, &saved) != 0) return false;
    // dup returns the lowest free number: with 0 to 4 open it gives 5, and a limit of 5 admits no
    // new one.
    const int lowestFree = ::dup(0);
    if (lowestFree < 0) return false;
    ::close(lowestFree);
    // Only the soft limit drops; the kept hard limit allows raising it again.
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) return false;
    body();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    return true;
}

ChildOutcome runWithFileSizeLimit(std::uint64_t limitBytes, const std::function<std::string()>& body) {
    ChildOutcome outcome;
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return outcome;
    pid_t child = ::fork();
    if (child < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return outcome;
    }
    if (child == 0) {
        ::close(pipeFds[0]);
        runChild(pipeFds[1], limitBytes, body);
    }
    outcome.ran = true;
    ::close(pipeFds[1]);
    char buffer[256];
    // Read to the end before waiting: a report larger than the pipe holds would otherwise block
    // the child for good.
    for (ssize_t got; (got = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
        if (got > 0) {
            outcome.report.append(buffer, static_cast<std::size_t>(got));
        } else if (errno != EINTR) {
            break;
        }
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return outcome;
    }
    outcome.exited = WIFEXITED(status);
    if (outcome.exited) outcome.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
    return outcome;
}

}  // namespace mutual::test

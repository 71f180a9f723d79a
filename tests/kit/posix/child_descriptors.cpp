/*
 * Lists open descriptors with their targets, either those a newly started program inherits or
 * those of this process. For the first it forks, runs ls on the child's own descriptor folder,
 * reads the listing through a pipe and parses it line by line; descriptors marked close-on-exec
 * therefore do not show up.
 */
#include "kit/child_descriptors.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <system_error>

namespace mutual::test {
namespace {

// "lr-x------ 1 user group 64 Jan  1 00:00 3 -> /proc/123/fd": the number
// and the target.
bool parseListing(const std::string& line, int* number, std::string* target) {
    const std::size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) return false;
    // The search starts at the last digit, so it finds the space before the number: "00:00 3 ->
    // /dev/null" yields 3.
    const std::size_t nameStart = line.rfind(' ', arrow - 1);
    if (nameStart == std::string::npos) return false;
    try {
        *number = std::stoi(line.substr(nameStart + 1, arrow - nameStart - 1));
    } catch (const std::exception&) {
        return false;
    }
    *target = line.substr(arrow + 4);
    return true;
}

// The descriptor with which ls reads /proc/<its pid>/fd.
bool isTheListingsOwn(const std::string& target) {
    return target.rfind("/proc/", 0) == 0 && target.size() > 3 && target.compare(target.size() - 3, 3, "/fd") == 0;
}

}  // namespace

std::map<int, std::string> descriptorsOfAChild() {
    int output[2];
    // Close-on-exec keeps the pipe's own two ends out of the listing.
    if (pipe2(output, O_CLOEXEC) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        // Only calls that are safe between fork and exec. dup2 clears
        // close-on-exec on the copy: the listing's output survives the exec.
        dup2(output[1], STDOUT_FILENO);
        execl("/bin/ls", "ls", "-l", "/proc/self/fd", static_cast<char*>(nullptr));
        _exit(127);
    }
    // While this end stays open here, read would never report the end of the output.
    close(output[1]);
    std::string text;
    char buffer[4096];
    ssize_t count;
    while (child > 0 && (count = read(output[0], buffer, sizeof buffer)) != 0) {
        if (count > 0) text.append(buffer, static_cast<std::size_t>(count));
        if (count < 0 && errno != EINTR) break;
    }
    close(output[0]);
    int status = 0;
    // A failed fork, a failed exec (127) or a failed ls gives an empty map, not a partial one.
    if (child <= 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};

    std::map<int, std::string> open;
    std::istringstream lines(text);
    std::string line;
    int number;
    std::string target;
    while (std::getline(lines, line)) {
        // Standard output is the pipe put there by dup2, so it says nothing about inheritance.
        if (parseListing(line, &number, &target) && number != STDOUT_FILENO && !isTheListingsOwn(target)) {
            open[number] = target;
        }
    }
    return open;
}

std::map<int, std::string> descriptorsOfThisProcess() {
    std::map<int, std::string> open;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        // An unreadable link is still listed, with an empty target.
        std::error_code unreadable;
        std::string target = std::filesystem::read_symlink(entry.path(), unreadable).string();
        try {
            open[std::stoi(entry.path().filename().string())] = target;
        } catch (const std::exception&) {
        }
    }
    return open;
}

}  // namespace mutual::test

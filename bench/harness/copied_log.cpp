/*
 * Gathers fixed log lines in memory and writes them to a file in blocks. The constructor builds
 * both lines once, append copies one into the block, writing the block out first when the line
 * would not fit, and the destructor writes the rest.
 */
#include "harness/copied_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace bench {
namespace {

constexpr std::size_t kBlock = 64 * 1024;

std::vector<char> lineOf(int bytes) {
    // At least one byte, so that back() has an element to turn into the newline.
    std::vector<char> line(static_cast<std::size_t>(bytes > 1 ? bytes : 1), 'x');
    line.back() = '\n';
    return line;
}

void writeAll(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        data += written;
        length -= static_cast<std::size_t>(written);
    }
}

}  // namespace

CopiedLog::CopiedLog(const std::string& path, int fromLineBytes, int toLineBytes)
    : fromLine(lineOf(fromLineBytes)), toLine(lineOf(toLineBytes)) {
    // An empty path, like a failed open, leaves fd at -1, and append and the destructor then do
    // nothing.
    if (path.empty()) return;
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    block.reserve(kBlock);
}

CopiedLog::~CopiedLog() {
    if (fd < 0) return;
    writeAll(fd, block.data(), block.size());
    ::close(fd);
}

void CopiedLog::append(const std::vector<char>& line) {
    if (fd < 0) return;
    if (block.size() + line.size() > kBlock) {
        writeAll(fd, block.data(), block.size());
        block.clear();
    }
    block.insert(block.end(), line.begin(), line.end());
}

}  // namespace bench

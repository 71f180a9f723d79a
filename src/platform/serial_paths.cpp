// COM numbers to device paths: the application's mapping, else the
// platform's default name.
#include <array>
#include <climits>
#include <cstddef>
#include <mutex>
#include <string>

#include "mutual/message_window.h"
#include "platform/serial_device.h"

namespace mutual {
namespace {

constexpr unsigned int kHighestCom = 255;

// The longest path the system's open call takes, without its terminator:
// CreateFileA's MAX_PATH on Windows, PATH_MAX elsewhere.
#ifdef _WIN32
constexpr std::size_t kLongestPath = 259;
#else
constexpr std::size_t kLongestPath = PATH_MAX - 1;
#endif

// The path fits the system: read no further than one byte past the limit.
bool fitsTheSystem(const char* path) {
    for (std::size_t i = 0; i <= kLongestPath; ++i) {
        if (path[i] == '\0') return true;
    }
    return false;
}

struct PathTable {
    std::mutex lock;
    std::array<std::string, kHighestCom + 1> paths;  // index = COM number; empty = default
};

PathTable& pathTable() {
    static PathTable table;
    return table;
}

}  // namespace

bool setSerialDevicePath(unsigned int comNumber, const char* path) {
    if (comNumber < 1 || comNumber > kHighestCom) return false;
    if (path != nullptr && !fitsTheSystem(path)) return false;
    PathTable& table = pathTable();
    std::lock_guard<std::mutex> guard(table.lock);
    table.paths[comNumber] = path ? path : "";
    return true;
}

namespace platform {

std::string serialDevicePath(unsigned int comNumber) {
    if (comNumber < 1 || comNumber > kHighestCom) return std::string();
    PathTable& table = pathTable();
    std::lock_guard<std::mutex> guard(table.lock);
    const std::string& mapped = table.paths[comNumber];
    if (!mapped.empty()) return mapped;
    return defaultSerialDevicePath(comNumber);
}

}  // namespace platform
}  // namespace mutual

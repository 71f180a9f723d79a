// COM numbers to device paths: the application's mapping, else the
// platform's default name.
#include <array>
#include <mutex>
#include <string>

#include "mutual/message_window.h"
#include "platform/serial_device.h"

namespace mutual {
namespace {

constexpr unsigned int kHighestCom = 255;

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

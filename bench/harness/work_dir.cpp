#include "harness/work_dir.h"

#include <unistd.h>

#include <filesystem>

namespace bench {

namespace fs = std::filesystem;

WorkDir::WorkDir(const std::string& name, bool withLog) {
    previous = fs::current_path().string();
    fs::path dir = fs::temp_directory_path() / ("mutual-bench-" + std::to_string(::getpid())) / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (withLog) fs::create_directories(dir / "kivLog");
    path = dir.string();
    fs::current_path(dir);
}

WorkDir::~WorkDir() {
    std::error_code ignored;
    fs::current_path(previous, ignored);
    fs::remove_all(path, ignored);
    fs::remove(fs::path(path).parent_path(), ignored);  // only once empty
}

unsigned long long WorkDir::logBytes() const {
    unsigned long long total = 0;
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(path, ignored)) {
        if (entry.is_regular_file(ignored)) total += entry.file_size(ignored);
    }
    return total;
}

}  // namespace bench

/*
 * Makes the folder a figure runs in and sums up the sizes of the regular files below it.
 */
#include "harness/work_dir.h"

#include <filesystem>

namespace bench {

namespace fs = std::filesystem;

WorkDir::WorkDir(const std::string& name, bool withLog) : dir("mutual-bench-" + name) {
    if (withLog) fs::create_directories(dir.path() / "kivLog");
}

unsigned long long WorkDir::logBytes() const {
    unsigned long long total = 0;
    // A folder that cannot be opened gives an empty walk, total 0.
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path(), ignored)) {
        if (entry.is_regular_file(ignored)) total += entry.file_size(ignored);
    }
    return total;
}

}  // namespace bench

/*
 * Makes a uniquely named folder, moves the process into it and undoes both on destruction. The
 * working directory belongs to the whole process, so objects that overlap must be destroyed in
 * reverse order of their making.
 */
#include "kit/temp_dir.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <stdexcept>

namespace mutual::test {

namespace {

std::uint64_t nextName() {
    static std::mutex lock;
    // One generator serves the whole process, and the lock below keeps concurrent callers from
    // corrupting its state.
    static std::mt19937_64 names(std::random_device{}() ^
                                 static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::lock_guard<std::mutex> guard(lock);
    return names() % 1000000000;
}

// Making the folder is what claims a name: a name that another process or
// test took already is passed over, so the random source need not be good.
std::filesystem::path makeFreshFolder(const std::string& prefix) {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::filesystem::path candidate = base / (prefix + "-" + std::to_string(nextName()));
        std::error_code error;
        // False for a name that exists as well as for an error; both lead to another attempt, up
        // to 1000.
        if (std::filesystem::create_directory(candidate, error)) {
            std::filesystem::permissions(candidate, std::filesystem::perms::owner_all, error);
            return candidate;
        }
    }
    throw std::runtime_error("cannot make a temporary folder");
}

}  // namespace

TempDir::TempDir(const std::string& prefix)
    : folder(makeFreshFolder(prefix)), previous(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Leaves the folder before deleting it, since some systems refuse to remove a current
    // directory. Errors are dropped so that the destructor does not throw them.
    std::filesystem::current_path(previous, ignored);
    std::filesystem::remove_all(folder, ignored);
}

std::string readFile(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

}  // namespace mutual::test

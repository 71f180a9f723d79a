/*
 * Puts a test into a fresh folder of its own: the constructor remembers the working directory,
 * makes the folder and moves into it, and the destructor undoes this. The working directory
 * belongs to the whole process, so nested objects must end in reverse order.
 */
#include "helpers/temp_dir.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#if defined(_WIN32)
#include <direct.h>
#include <io.h>

namespace {

// Windows has no mkdtemp: a unique name from _mktemp_s, then the folder.
char* mkdtemp(char* pattern) {
    if (_mktemp_s(pattern, std::strlen(pattern) + 1) != 0 || _mkdir(pattern) != 0) return nullptr;
    return pattern;
}

}  // namespace
#endif

namespace mutual::test {

TempDir::TempDir() : previous(std::filesystem::current_path()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "mutual-test-XXXXXX").string();
    // Writes the unique name over the X's in place, so pattern holds the real path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    folder = pattern;
    std::filesystem::current_path(folder);
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Moves out first, since Windows will not remove a current directory.
    std::filesystem::current_path(previous, ignored);
    std::filesystem::remove_all(folder, ignored);
}

std::string readFile(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

}  // namespace mutual::test

// A fresh temporary folder that is also the working directory while the
// object lives; the old working directory comes back and the folder is
// removed with everything in it afterwards.
#pragma once

#include <filesystem>
#include <string>

namespace mutual::test {

class TempDir {
public:
    // <temp>/<prefix>-<random>, made by this object alone.
    explicit TempDir(const std::string& prefix = "mutual-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return folder; }

private:
    std::filesystem::path folder;
    std::filesystem::path previous;
};

// The whole content of a file as bytes; empty when it cannot be read.
std::string readFile(const std::filesystem::path& file);

}  // namespace mutual::test

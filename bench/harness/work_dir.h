// A fresh working directory for one figure: the exchange objects write their
// daily logs under it (folder kivLog) when asked to.
#pragma once

#include <string>

namespace bench {

class WorkDir {
public:
    // Makes and enters <temp>/mutual-bench-<pid>/<name>, with a kivLog folder
    // when withLog, so that the exchange objects started inside log.
    WorkDir(const std::string& name, bool withLog);
    // Goes back and removes the directory with its logs.
    ~WorkDir();
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;

    // Bytes written to the logs so far.
    unsigned long long logBytes() const;

private:
    std::string previous;
    std::string path;
};

}  // namespace bench

// A fresh working directory for one figure (a temporary folder of the test
// kit): the exchange objects write their daily logs under it (folder kivLog)
// when asked to.
#pragma once

#include <string>

#include "kit/temp_dir.h"

namespace bench {

class WorkDir {
public:
    // Makes and enters <temp>/mutual-bench-<name>-<random>, with a kivLog
    // folder when withLog, so that the exchange objects started inside log.
    // Going back and removing it with its logs is the kit's.
    WorkDir(const std::string& name, bool withLog);

    // Bytes written to the logs so far.
    unsigned long long logBytes() const;

private:
    mutual::test::TempDir dir;
};

}  // namespace bench

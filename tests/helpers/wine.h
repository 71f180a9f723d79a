// Tells a test whether it runs as a Windows program under Wine, so that a
// case Wine cannot carry out is skipped with the reason, never silently.
#pragma once

#include <gtest/gtest.h>

namespace mutual::test {

// True in a Windows build running under Wine; false natively and on Linux.
bool runningUnderWine();

}  // namespace mutual::test

// Skips the current test under Wine, naming the Wine limitation.
#define MUTUAL_SKIP_UNDER_WINE(limitation)                                      \
    do {                                                                        \
        if (::mutual::test::runningUnderWine()) GTEST_SKIP() << "Wine: " << limitation; \
    } while (false)

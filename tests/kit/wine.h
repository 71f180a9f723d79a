// Tells a test whether it runs as a Windows program (under Wine here), so
// that a case is skipped with its reason, never silently: a Wine limitation,
// or a rule of Windows itself that the POSIX platform does not share. Which
// system runs is answered in posix/wine.cpp and win32/wine.cpp; the skip
// macros expand to GoogleTest's GTEST_SKIP, in a suite (the kit itself needs
// no GoogleTest).
#pragma once

namespace mutual::test {

// The Wine limitation of the cases that fill a window's queue.
constexpr const char* kWineUnboundedQueues = "posted-message queues have no limit (Windows stops at 10,000)";

// True in a Windows build.
bool runningOnWindows();
// True in a Windows build running under Wine; false natively and on Linux.
bool runningUnderWine();

// The Windows suites under Wine emulate the posted-message limit of 10,000
// (win32/queue_limit.cpp), which Wine does not set.
void markQueueLimitEmulated();
// True where posted-message queues stop at 10,000: Linux, Windows, and Wine
// with the emulation in place.
bool queuesAreBounded();

}  // namespace mutual::test

// Skips the current test under Wine, naming the Wine limitation.
#define MUTUAL_SKIP_UNDER_WINE(limitation)                                                \
    do {                                                                                  \
        if (::mutual::test::runningUnderWine()) GTEST_SKIP() << "Wine: " << (limitation); \
    } while (false)

// Skips a case that fills a posted-message queue where queues never fill
// (Wine without the emulation).
#define MUTUAL_SKIP_WITHOUT_QUEUE_LIMIT()                                                                    \
    do {                                                                                                     \
        if (!::mutual::test::queuesAreBounded()) GTEST_SKIP() << "Wine: " << ::mutual::test::kWineUnboundedQueues; \
    } while (false)

// Skips the current test on Windows, naming the Windows rule it meets.
#define MUTUAL_SKIP_ON_WINDOWS(rule)                                                   \
    do {                                                                               \
        if (::mutual::test::runningOnWindows()) GTEST_SKIP() << "Windows: " << (rule); \
    } while (false)

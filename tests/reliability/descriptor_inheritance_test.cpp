// No descriptor of the library reaches a child process: with an engine
// running on UDP and a serial line, a raw UDP endpoint, a raw serial port,
// their message windows and the engine's log file all open, a child that
// the application forks and execs holds none of them.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "kit/child_descriptors.h"
#include "kit/pty_pair.h"
#include "kit/temp_dir.h"
#include "kit/udp_peer.h"
#include "kit/wine.h"
#include "mutual/event_serial.h"
#include "mutual/event_udp.h"
#include "mutual/kiv_mutual.h"
#include "mutual/message_window.h"
#include "platform/messages.h"

namespace mutual {
namespace {

constexpr UINT kMessage = WM_USER + 90;

bool anyNames(const std::map<int, std::string>& open, const std::string& part) {
    for (const auto& entry : open) {
        if (entry.second.find(part) != std::string::npos) return true;
    }
    return false;
}

TEST(DescriptorInheritance, AChildProcessHoldsNoneOfTheLibrarysDescriptors) {
    MUTUAL_SKIP_ON_WINDOWS(
        "no fork there; the socket (WSA_FLAG_NO_HANDLE_INHERIT), the COM port and its events (no security "
        "attributes) and the log (fopen mode \"N\") are made uninheritable");
    test::TempDir dir;
    std::filesystem::create_directory("kivLog");
    pty::PtyPair engineLine;
    pty::PtyPair eventLine;
    ASSERT_TRUE(engineLine.ok() && eventLine.ok());
    // Whatever the test process itself passes on (its harness's descriptors).
    const std::map<int, std::string> before = test::descriptorsOfAChild();
    ASSERT_FALSE(before.empty()) << "the child's listing did not run";

    HWND window = createMessageWindow();
    ASSERT_NE(window, nullptr);
    {
        CKivMutual engine;
        ASSERT_TRUE(engine.start(window, kMessage));
        ASSERT_TRUE(engine.openUdp(test::freeUdpPort()));
        ASSERT_TRUE(engine.openSerial(engineLine.comNumber(), 9600));
        CEventUdp eventUdp;
        ASSERT_TRUE(eventUdp.start(test::freeUdpPort(), window, kMessage));
        CEventSerial eventSerial;
        ASSERT_TRUE(eventSerial.open(eventLine.comNumber(), 9600, window, kMessage));

        const std::map<int, std::string> parent = test::descriptorsOfThisProcess();
        EXPECT_TRUE(anyNames(parent, "socket:")) << "no socket open";
        EXPECT_TRUE(anyNames(parent, "pipe:")) << "no wake-up pipe open";
        EXPECT_TRUE(anyNames(parent, engineLine.slavePath())) << "the engine's serial line is not open";
        EXPECT_TRUE(anyNames(parent, eventLine.slavePath())) << "the event port's serial line is not open";
        EXPECT_TRUE(anyNames(parent, ".log")) << "the engine's log is not open";

        const std::map<int, std::string> child = test::descriptorsOfAChild();
        ASSERT_FALSE(child.empty()) << "the child's listing did not run";
        std::string inherited;
        for (const auto& [number, target] : child) {
            auto found = before.find(number);
            if (found == before.end() || found->second != target) {
                inherited += " " + std::to_string(number) + " -> " + target;
            }
        }
        EXPECT_EQ(inherited, "") << "the child inherited these descriptors";
    }
    destroyMessageWindow(window);
}

}  // namespace
}  // namespace mutual

// Interoperation across the platforms: mutual.dll under Wine is the host
// (tests/wine/interop_host.cpp, a MinGW-built C++ program, and
// tests/wine/c_host.c, a C program in Microsoft's ABI on the C interface)
// and a Linux-native Kiv engine is the device.
// They exchange Kiv requests and acknowledgements over loopback UDP, and the
// two frame logs, decoded, must tell the same exchange line for line.
//
// The Linux side drives the test; it needs the Windows build and a Wine
// prefix, which scripts/test-stages/50-windows.sh provides through
// MUTUAL_WINE_INTEROP_HOST and MUTUAL_WINE_C_HOST (the paths of
// interop_host.exe and c_host.exe).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "kit/child_process.h"
#include "kit/delivery_window.h"
#include "kit/log_lines.h"
#include "kit/temp_dir.h"
#include "kit/udp_peer.h"
#include "kit/wine.h"
#include "mutual/kiv_mutual.h"
#include "platform/messages.h"

namespace mutual::test {
namespace {

constexpr UINT kDeviceMessage = WM_USER + 61;
constexpr std::size_t kRequests = 6;  // as interop_host sends them
constexpr int kHostTimeoutSeconds = 120;

// A frame line with its peer's address taken out, seen from the host: the
// device's "from" is the host's "  to" and the other way round.
struct FrameLine {
    bool sentByHost;
    std::string rest;  // everything after the peer's port

    bool operator==(const FrameLine& other) const { return sentByHost == other.sentByHost && rest == other.rest; }
};

[[maybe_unused]] std::ostream& operator<<(std::ostream& out, const FrameLine& line) {
    return out << (line.sentByHost ? "host to device" : "device to host") << line.rest;
}

std::vector<FrameLine> frameLines(const std::string& folder, bool hostLog) {
    static const std::regex frameLine(R"(^(from|  to) 127\.000\.000\.001:\d{5}(.*)$)");
    std::vector<FrameLine> lines;
    std::smatch parts;
    for (const std::string& text : logTexts(folder)) {
        if (!std::regex_match(text, parts, frameLine)) continue;
        const bool sent = parts[1] == "  to";
        lines.push_back({hostLog ? sent : !sent, parts[2]});
    }
    return lines;
}

// Runs `wine host devicePort hostPort` in folder; answers its exit code, or
// -1 when it did not end in time (it is killed then).
int runWineHost(const std::string& host, const std::filesystem::path& folder, std::uint16_t devicePort,
                std::uint16_t hostPort) {
    // The loader of the host's architecture (MUTUAL_WINE), or wine.
    const char* loader = std::getenv("MUTUAL_WINE");
    ChildProcess wine(loader != nullptr && *loader != '\0' ? loader : "wine",
                      {host, std::to_string(devicePort), std::to_string(hostPort)}, "", "", folder.string());
    return wine.wait(kHostTimeoutSeconds * 1000) ? wine.exitStatus() : -1;
}

// The Windows hosts, each named by the variable that holds its path: the
// MinGW-built C++ host, and the C host in Microsoft's ABI.
struct WindowsHost {
    const char* name;
    const char* variable;
};

[[maybe_unused]] std::ostream& operator<<(std::ostream& out, const WindowsHost& host) { return out << host.name; }

class WineInterop : public ::testing::TestWithParam<WindowsHost> {};

TEST_P(WineInterop, WindowsHostAndLinuxDeviceLogTheSameExchange) {
    MUTUAL_SKIP_ON_WINDOWS("the Linux side drives this test; the hosts are its Windows side");
    const char* host = std::getenv(GetParam().variable);
    if (host == nullptr || *host == '\0') {
        GTEST_SKIP() << "needs the Windows build under Wine (" << GetParam().variable
                     << "): scripts/test-stages/50-windows.sh runs this test";
    }
    TempDir dir;  // the device's working directory
    const std::filesystem::path hostFolder = dir.path() / "host";
    std::filesystem::create_directories(dir.path() / "kivLog");
    std::filesystem::create_directories(hostFolder / "kivLog");

    CKivMutual device;
    DeliveryWindow window(kDeviceMessage, [&](CPacket* packet) { device.recoverPacket(packet); });
    const std::uint16_t devicePort = freeUdpPort();
    const std::uint16_t hostPort = freeUdpPort();
    ASSERT_TRUE(device.start(window.handle(), kDeviceMessage));
    ASSERT_TRUE(device.openUdp(devicePort));

    EXPECT_EQ(runWineHost(host, hostFolder, devicePort, hostPort), 0) << "every request of the host is answered";
    ASSERT_TRUE(window.waitForCount(kRequests));
    device.close();
    EXPECT_EQ(window.count(0), kRequests) << "the device got every request";

    const std::vector<FrameLine> hostLines = frameLines((hostFolder / "kivLog").string(), true);
    const std::vector<FrameLine> deviceLines = frameLines((dir.path() / "kivLog").string(), false);
    ASSERT_EQ(hostLines.size(), 2 * kRequests) << "a request and its acknowledgement each";
    EXPECT_EQ(hostLines, deviceLines);
    for (std::size_t i = 0; i < hostLines.size(); ++i) {
        EXPECT_EQ(hostLines[i].sentByHost, i % 2 == 0) << "request and acknowledgement take turns, line " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Hosts, WineInterop,
                         ::testing::Values(WindowsHost{"MinGWCppHost", "MUTUAL_WINE_INTEROP_HOST"},
                                           WindowsHost{"MsvcAbiCHost", "MUTUAL_WINE_C_HOST"}),
                         [](const ::testing::TestParamInfo<WindowsHost>& info) { return info.param.name; });

}  // namespace
}  // namespace mutual::test

// The platform's serial device as the tool uses it: an open that fails says
// why, and the pseudo-terminal pair with a read that sees the far end hang up.
// The serial port on top of it is in tests/transport/serial_port_test.cpp.
#include "platform/serial_device.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kit/wine.h"

namespace mutual {
namespace {

TEST(ToolSerial, AnOpenThatFailsSaysWhy) {
    platform::SerialDevice device;
    std::string problem;
    EXPECT_FALSE(device.openPath("/nonexistent/ttyNothing", 9600, &problem));
    EXPECT_FALSE(problem.empty());
    EXPECT_FALSE(platform::serialDeviceExists("/nonexistent/ttyNothing"));
    EXPECT_FALSE(platform::serialDeviceProblem("/nonexistent/ttyNothing").empty());
}

TEST(ToolSerial, APseudoTerminalPairCarriesBytesAndSeesTheHangUp) {
    MUTUAL_SKIP_ON_WINDOWS("Windows has no pseudo-terminal pairs");
    platform::SerialDevice controller;
    std::string devicePath;
    ASSERT_TRUE(controller.openPseudoTerminal(&devicePath));
    ASSERT_TRUE(platform::serialDeviceExists(devicePath));
    std::uint8_t buffer[16];
    {
        platform::SerialDevice line;
        ASSERT_TRUE(line.openPath(devicePath, 9600));
        EXPECT_EQ(controller.read(buffer, sizeof buffer, 0), 0) << "nothing came yet";
        const std::uint8_t bytes[3] = {8, 9, 10};
        ASSERT_TRUE(line.write(bytes, 3, 1000));
        int got = 0;
        while (got < 3) {
            const int count = controller.read(buffer + got, sizeof buffer - got, 10000);
            ASSERT_GT(count, 0);
            got += count;
        }
        EXPECT_EQ(buffer[0], 8);
        EXPECT_EQ(buffer[2], 10);
        // A second opening of the same line is refused while this one holds it.
        platform::SerialDevice second;
        std::string problem;
        EXPECT_FALSE(second.openPath(devicePath, 9600, &problem));
        EXPECT_FALSE(problem.empty());
    }
    // The far end closed: the read says the line hung up.
    EXPECT_EQ(controller.read(buffer, sizeof buffer, 10000), -1);
}

}  // namespace
}  // namespace mutual

// The exported exchange classes CKivMutual and CCustomMutual: what differs
// between them, that they cannot be copied, and where start writes the log.
#include "mutual/custom_mutual.h"
#include "mutual/kiv_mutual.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <type_traits>

#include "kit/log_lines.h"
#include "kit/temp_dir.h"
#include "mutual/message_window.h"
#include "platform/messages.h"
#include "transport/udp_socket.h"

namespace mutual {
namespace {

constexpr UINT kDeliveryMessage = WM_USER + 40;

const char* const kLogClosed = "关闭日志";

// The exported classes: what differs between them, and that they cannot be
// copied (two copies would destroy one engine twice).
TEST(ExchangeClasses, CannotBeCopiedOrAssigned) {
    EXPECT_FALSE(std::is_copy_constructible_v<CKivMutual>);
    EXPECT_FALSE(std::is_copy_assignable_v<CKivMutual>);
    EXPECT_FALSE(std::is_copy_constructible_v<CCustomMutual>);
    EXPECT_FALSE(std::is_copy_assignable_v<CCustomMutual>);
}

TEST(ExchangeClasses, ProtocolTypeIsKeptUnchanged) {
    for (int type = 0; type <= 255; ++type) {
        CCustomMutual custom(static_cast<unsigned char>(type));
        ASSERT_EQ(custom.getProtocolType(), type);
    }
}

TEST(ExchangeClasses, ChecksumsFollowEachProtocol) {
    unsigned char kivAck[8] = {8, 0, 1, 0, 0, 0, 0x87, 0xEE};
    EXPECT_EQ(CKivMutual::calculateChecksum(kivAck), 0x90);
    unsigned char kivEmpty[8] = {1, 9, 9, 9, 9, 9, 9, 9};
    EXPECT_EQ(CKivMutual::calculateChecksum(kivEmpty), 0);
    unsigned char custom[8] = {0x55, 0x08, 0x00, 0x07, 0x05, 0x01, 0x02, 0x55};
    EXPECT_EQ(CCustomMutual::calculateChecksum(custom), 0x17);
    unsigned char customShort[8] = {0x55, 0x02, 9, 9, 9, 9, 9, 9};
    EXPECT_EQ(CCustomMutual::calculateChecksum(customShort), 0);
}

TEST(ExchangeClasses, GetLocalIpIsTheEndpointsAnswer) { EXPECT_EQ(CKivMutual::getLocalIP(), getLocalIP()); }

class ExchangeClassStart : public ::testing::Test {
protected:
    test::TempDir dir;
    HWND window = createMessageWindow();
    ~ExchangeClassStart() override { destroyMessageWindow(window); }
};

// start writes under the class's own folder, which must exist.
template <class Exchange>
void expectLogIn(Exchange& exchange, HWND window, const char* folder) {
    std::filesystem::create_directory(folder);
    ASSERT_TRUE(exchange.start(window, kDeliveryMessage));
    EXPECT_TRUE(exchange.isStart());
    exchange.close();
    EXPECT_FALSE(exchange.isOpenUdp());
    EXPECT_FALSE(exchange.isOpenSerial());
    EXPECT_EQ(exchange.getSerialId(), 0);
    const auto texts = test::logTexts(folder);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].rfind("-----日志开始 ", 0), 0u);
    EXPECT_EQ(texts[1], kLogClosed);
}

TEST_F(ExchangeClassStart, KivLogsUnderKivLog) {
    CKivMutual kiv;
    expectLogIn(kiv, window, "kivLog");
}

TEST_F(ExchangeClassStart, CustomLogsUnderCustomLog) {
    CCustomMutual custom(7);
    expectLogIn(custom, window, "customLog");
}

}  // namespace
}  // namespace mutual

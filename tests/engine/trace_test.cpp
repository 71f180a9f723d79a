// The trace hook's exchange events, which a hook gets once it asked for
// them: each resend with its send number, each send the socket refused with
// the system's error, and each response that answered no request with the
// reason. Without the ask the hook hears of drops only, as before.
#include <gtest/gtest.h>

#include <iterator>
#include <mutex>
#include <vector>

#include "kit/kiv_engine.h"
#include "kit/engine_station.h"
#include "kit/frames.h"
#include "kit/temp_dir.h"
#include "kit/udp_peer.h"
#include "kit/wait.h"

namespace mutual {
namespace {

using frames::Bytes;

constexpr UINT kMessage = WM_USER + 81;

struct Traced {
    int reason;
    std::uint16_t port;
    Bytes bytes;
    int attempt;
    int error;
    int detail;
};

class TraceLog {
public:
    static void hook(void* context, const MutualTraceEvent* event) {
        auto* self = static_cast<TraceLog*>(context);
        std::lock_guard<std::mutex> guard(self->lock);
        self->events.push_back({event->reason, event->port, Bytes(event->data, event->data + event->length),
                                event->attempt, event->error, event->detail});
    }
    std::vector<Traced> of(int reason) {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<Traced> found;
        for (const Traced& event : events) {
            if (event.reason == reason) {
                found.push_back(event);
            }
        }
        return found;
    }
    std::size_t size() {
        std::lock_guard<std::mutex> guard(lock);
        return events.size();
    }

private:
    std::mutex lock;
    std::vector<Traced> events;
};

class EngineTrace : public ::testing::Test {
protected:
    void SetUp() override {
        host.engine.setTraceHook(&TraceLog::hook, &trace);
        host.engine.setTraceEvents(MUTUAL_TRACE_DROPS | MUTUAL_TRACE_EXCHANGES);
        ASSERT_TRUE(host.start());
        ASSERT_TRUE(host.openUdp());
    }
    void TearDown() override { host.stop(); }

    void request(const Bytes& frame, unsigned char retries, unsigned char interval) {
        host.engine.sendReq(test::loopbackIp(), device.networkPort(), frame.data(),
                            static_cast<unsigned short>(frame.size()), retries, interval);
    }

    test::TempDir dir;
    test::Station<KivEngine> host{"kivLog", kMessage};
    test::UdpPeer device;
    TraceLog trace;
};

TEST_F(EngineTrace, EachResendComesWithItsSendNumberBeforeItGoesOut) {
    const Bytes frame = frames::kivFrame(8, 0x07);
    request(frame, 2, 0);
    ASSERT_TRUE(host.window.waitForCount(1));  // the give-up
    const std::vector<Traced> resent = trace.of(MUTUAL_TRACE_RESENT);
    ASSERT_EQ(resent.size(), 2u);
    for (std::size_t i = 0; i < resent.size(); ++i) {
        EXPECT_EQ(resent[i].attempt, static_cast<int>(i) + 2);
        EXPECT_EQ(resent[i].bytes, frame);
        EXPECT_EQ(resent[i].port, device.networkPort());
    }
    EXPECT_EQ(host.engine.getCounters().requestsResent, 2u);
    for (int copy = 0; copy < 3; ++copy) {
        EXPECT_TRUE(device.receive(waiting::kWaitMs)) << "send " << copy + 1;
    }
}

TEST_F(EngineTrace, AResponseThatAnswersNothingSaysWhy) {
    test::UdpPeer otherPort;
    struct Case {
        const char* name;
        test::UdpPeer* from;
        std::uint8_t cmdType;
        int detail;
    };
    // Two requests queued for the device: 0x07 in flight, 0x08 behind it.
    request(frames::kivFrame(8, 0x07), 5, 5);
    request(frames::kivFrame(8, 0x08), 5, 5);
    ASSERT_TRUE(device.receive(waiting::kWaitMs));
    const Case cases[] = {
        {"from another port", &otherPort, 0x87, MUTUAL_NOT_ANSWER_NO_REQUEST},
        {"another command type", &device, 0x85, MUTUAL_NOT_ANSWER_OTHER_COMMAND},
        {"the request behind the one in flight", &device, 0x88, MUTUAL_NOT_ANSWER_NOT_HEAD},
    };
    std::size_t delivered = 0;
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        ASSERT_TRUE(item.from->sendTo(host.port, frames::kivFrame(8, item.cmdType)));
        ASSERT_TRUE(host.window.waitForCount(++delivered));  // still delivered
        const std::vector<Traced> notAnswers = trace.of(MUTUAL_TRACE_NOT_ANSWER);
        ASSERT_EQ(notAnswers.size(), delivered);
        EXPECT_EQ(notAnswers.back().detail, item.detail);
        EXPECT_EQ(notAnswers.back().port, item.from->networkPort());
        EXPECT_EQ(notAnswers.back().bytes, frames::kivFrame(8, item.cmdType));
    }
    // The answer of the request in flight is no such event.
    ASSERT_TRUE(device.sendTo(host.port, frames::kivFrame(8, 0x87)));
    ASSERT_TRUE(host.window.waitForCount(++delivered));
    EXPECT_EQ(trace.of(MUTUAL_TRACE_NOT_ANSWER).size(), std::size(cases));
    EXPECT_EQ(host.engine.getCounters().requestsAnswered, 1u);
}

TEST_F(EngineTrace, ASendTheSocketRefusesComesWithTheSystemsError) {
    // Without leave to broadcast, the system refuses a datagram to the
    // limited broadcast address.
    const Bytes frame = frames::kivFrame(8, 0x87);
    host.engine.sendRsp(frames::networkIp(255, 255, 255, 255), device.networkPort(), frame.data(), 8);
    ASSERT_TRUE(waiting::waitFor([&] { return !trace.of(MUTUAL_TRACE_SEND_FAILED).empty(); }));
    const Traced failed = trace.of(MUTUAL_TRACE_SEND_FAILED).front();
    EXPECT_NE(failed.error, 0);
    EXPECT_EQ(failed.bytes, frame);
    EXPECT_EQ(host.engine.getCounters().udpSendFailures, 1u);
    // With leave, that refusal is gone (the datagram may still find no route).
    EXPECT_TRUE(host.engine.setBroadcast(true));
    host.engine.sendRsp(frames::networkIp(255, 255, 255, 255), device.networkPort(), frame.data(), 8);
    ASSERT_TRUE(waiting::waitFor([&] {
        const MutualCounters c = host.engine.getCounters();
        return c.udpFramesSent + c.udpSendFailures == 2;
    }));
    const std::vector<Traced> failures = trace.of(MUTUAL_TRACE_SEND_FAILED);
    for (std::size_t i = 1; i < failures.size(); ++i) {
        EXPECT_NE(failures[i].error, failed.error);
    }
}

TEST_F(EngineTrace, AHookThatDidNotAskHearsOfDropsOnly) {
    host.engine.setTraceEvents(MUTUAL_TRACE_DROPS);
    request(frames::kivFrame(8, 0x07), 1, 0);
    ASSERT_TRUE(host.window.waitForCount(1));  // the give-up, after one resend
    ASSERT_TRUE(device.sendTo(host.port, frames::kivFrame(8, 0x87)));  // answers nothing now
    ASSERT_TRUE(device.sendTo(host.port, frames::kivFrame(7, 0x07)));  // no valid frame
    // Datagrams are handled in order: once the drop is told, the response was handled.
    ASSERT_TRUE(waiting::waitFor([&] { return trace.of(MUTUAL_DROP_INVALID_LENGTH).size() == 1; }));
    EXPECT_EQ(trace.size(), 1u);
    EXPECT_EQ(host.engine.getCounters().requestsResent, 1u);
}

}  // namespace
}  // namespace mutual

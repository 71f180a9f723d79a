// PeerTable and PeerChannel driven pass by pass through a table that
// records what it is asked to send, release and give up.
#include "engine/peer_table.h"
#include "kit/acting_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using mutual::PeerChannel;
using mutual::PeerTable;

enum class Kind { Send, Release, GiveUp };

// One entry of the log shared by all three overrides. Its order in the vector is what the tests
// compare: two events of the same pass are told apart by position alone.
struct Event {
    Kind kind;
    int pass;
    unsigned long ip;
    unsigned short port;
    // The pointer as handed to sendRaw, not a copy, so a test can tell by address which packet
    // went out.
    const unsigned char* data;  // Send only
    CPacket* packet;            // Release and GiveUp only
};

// A request's command type is its first byte; the response's has bit 7 set.
class RecordingTable : public mutual::test::ActingTable {
public:
    // Both parameters are held by reference, so the log outlives the table and each event reads
    // the pass number current at that moment. The caller must keep both alive as long as the
    // table.
    RecordingTable(std::vector<Event>& events, const int& pass) : events(events), pass(pass) {}

    // The packet is logged before it goes back to the pool; the table has let go of it by then, so
    // this override owns it and has to return it.
    void releasePacket(CPacket* packet) override {
        events.push_back({Kind::Release, pass, 0, 0, nullptr, packet});
        pool.give(packet);
    }
    void sendRaw(unsigned long ip, unsigned short port, const unsigned char* data, unsigned short) override {
        events.push_back({Kind::Send, pass, ip, port, data, nullptr});
    }
    // Request 0x01 is answered by 0x81. A frame carrying 0x01 itself fails, because the comparison
    // sets bit 7 on the request's side only.
    bool isResponse(CPacket* request, unsigned char cmdType) override { return (request->data[0] | 0x80) == cmdType; }
    // Takes ownership just as releasePacket does, so a packet ends in one of the two and goes back
    // to the pool once.
    void onGiveUp(CPacket* request) override {
        events.push_back({Kind::GiveUp, pass, 0, 0, nullptr, request});
        pool.give(request);
    }

private:
    std::vector<Event>& events;
    const int& pass;
};

// The 32-bit value of a.b.c.d in network byte order.
std::uint32_t ipv4(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
    // Copying the octets in memory order gives network byte order on any host; building the value
    // with shifts would tie it to the host's byte order.
    unsigned char octets[4] = {a, b, c, d};
    std::uint32_t value;
    std::memcpy(&value, octets, sizeof value);
    return value;
}

class PeerTableTest : public ::testing::Test {
protected:
    CPacket* request(unsigned char cmdType, unsigned char retries, unsigned char interval) {
        CPacket* packet = table->pool.take(8);
        packet->data[0] = cmdType;
        packet->length = 8;
        packet->retries = retries;
        packet->interval = interval;
        return packet;
    }

    // The channel is looked up by address, so repeated calls with the same ip and port line up
    // behind one another on one channel. With an empty queue the request is sent during this call
    // and logged under the current pass.
    CPacket* queue(unsigned long ip, unsigned short port, unsigned char cmdType, unsigned char retries,
                   unsigned char interval) {
        CPacket* packet = request(cmdType, retries, interval);
        table->queue(table->findOrCreateChannel(ip, port), packet);
        return packet;
    }

    // The counter goes up before the tick, so events raised inside the first tick carry pass 1 and
    // those of a queue call before it carry pass 0.
    void runPasses(int count) {
        for (int i = 0; i < count; ++i) {
            ++pass;
            table->tickAll();
        }
    }

    // Keeps log order and duplicates, so two events of one kind in the same pass give that number
    // twice.
    std::vector<int> passesOf(Kind kind) const {
        std::vector<int> passes;
        for (const Event& event : events) {
            if (event.kind == kind) passes.push_back(event.pass);
        }
        return passes;
    }

    // events and pass must stay declared above table: members are built in this order and
    // destroyed in reverse, and the table holds references to both.
    std::vector<Event> events;
    int pass = 0;
    std::unique_ptr<RecordingTable> table = std::make_unique<RecordingTable>(events, pass);
    const std::uint32_t peer = ipv4(192, 168, 1, 7);
    const unsigned short peerPort = 0x8813;
};

struct Schedule {
    unsigned char retries;
    unsigned char interval;
    std::vector<int> sends;  // passes of every transmission, the first at pass 0
    // One interval after the last transmission, not at it: the final resend still gets its full
    // time to be answered.
    int giveUp;
};

// every(10, 256) yields 0, 10, ..., 2550: the first send plus 255 resends.
std::vector<int> every(int step, int count) {
    std::vector<int> passes;
    for (int i = 0; i < count; ++i) passes.push_back(i * step);
    return passes;
}

class PeerSchedule : public PeerTableTest, public ::testing::WithParamInterface<Schedule> {};

TEST_P(PeerSchedule, ResendsOnItsIntervalThenGivesUp) {
    const Schedule& expected = GetParam();
    // Queued before any pass has run, so the first transmission is logged at pass 0.
    CPacket* packet = queue(peer, peerPort, 0x11, expected.retries, expected.interval);
    while (pass < expected.giveUp + 30 && passesOf(Kind::GiveUp).empty()) runPasses(1);
    runPasses(30);  // nothing more happens once it is given up

    EXPECT_EQ(passesOf(Kind::Send), expected.sends);
    EXPECT_EQ(passesOf(Kind::GiveUp), std::vector<int>{expected.giveUp});
    EXPECT_TRUE(passesOf(Kind::Release).empty());
    for (const Event& event : events) {
        if (event.kind == Kind::Send) {
            EXPECT_EQ(event.data, packet->data);  // the same bytes, never copied
        } else if (event.kind == Kind::GiveUp) {
            EXPECT_EQ(event.packet, packet);
        }
    }
}

// An interval counts tens of passes, except that 0 means every pass. A request is sent once plus
// once per retry, then given up one interval later: retries 3 and interval 2 send at 0, 20, 40 and
// 60 and give up at 20 * 4 = 80. The long intervals check that the pass count survives values
// above 255.
INSTANTIATE_TEST_SUITE_P(RetriesAndIntervals, PeerSchedule,
                         ::testing::Values(Schedule{3, 2, {0, 20, 40, 60}, 80},      // the usual case
                                           Schedule{1, 1, {0, 10}, 20},              //
                                           Schedule{0, 1, {0}, 10},                  // sent once
                                           Schedule{2, 0, {0, 1, 2}, 3},             // every pass counts
                                           Schedule{1, 25, {0, 250}, 500},           // the counter reaches 250
                                           Schedule{2, 26, {0, 260, 520}, 780},      // past an 8-bit counter
                                           Schedule{1, 255, {0, 2550}, 5100},        // the longest interval
                                           Schedule{255, 1, every(10, 256), 2560}),  // the largest budget
                         [](const auto& info) {
                             // Test names must be unique and hold only letters, digits and
                             // underscores. to_string promotes the unsigned char to int, so 3
                             // prints as "3" and not as a character.
                             return "retries" + std::to_string(info.param.retries) + "_interval" +
                                    std::to_string(info.param.interval);
                         });

TEST_F(PeerTableTest, ASecondRequestWaitsForTheAnswerAndStartsWithFreshCounters) {
    queue(peer, peerPort, 0x01, 2, 1);
    CPacket* second = queue(peer, peerPort, 0x02, 1, 1);
    // The second request is queued but held back: a channel has one request outstanding at a time.
    ASSERT_EQ(passesOf(Kind::Send), std::vector<int>{0});
    runPasses(15);  // the first was resent at pass 10
    PeerChannel* channel = table->findChannel(peer, peerPort);
    EXPECT_EQ(channel->retryCount, 1);

    EXPECT_TRUE(table->match(channel, 0x81));
    EXPECT_EQ(passesOf(Kind::Release), std::vector<int>{15});
    EXPECT_EQ(events.back().kind, Kind::Send);  // the second goes out during the match
    EXPECT_EQ(events.back().data, second->data);
    // Both counters belong to the channel, not to the request, so they have to be cleared when the
    // next request becomes the head.
    EXPECT_EQ(channel->retryCount, 0);
    EXPECT_EQ(channel->tickCount, 0);

    runPasses(20);
    // The second request starts at 15, is resent at 25 and given up at 35. Counters left over from
    // the first, already at one retry, would have brought these passes forward.
    EXPECT_EQ(passesOf(Kind::Send), (std::vector<int>{0, 10, 15, 25}));
    EXPECT_EQ(passesOf(Kind::GiveUp), std::vector<int>{35});
}

TEST_F(PeerTableTest, TheNextRequestIsSentBeforeTheGiveUpIsReported) {
    CPacket* first = queue(peer, peerPort, 0x01, 1, 1);
    CPacket* second = queue(peer, peerPort, 0x02, 1, 1);
    runPasses(20);
    // Guards the size() - 2 below, which would wrap around on a shorter log.
    ASSERT_GE(events.size(), 2u);
    // By the time onGiveUp runs, the queue has moved on and the successor is on its way, so a
    // handler sees the channel in its new state.
    const Event& send = events[events.size() - 2];
    const Event& giveUp = events.back();
    EXPECT_EQ(send.kind, Kind::Send);
    EXPECT_EQ(send.pass, 20);
    EXPECT_EQ(send.data, second->data);
    EXPECT_EQ(giveUp.kind, Kind::GiveUp);
    EXPECT_EQ(giveUp.pass, 20);
    EXPECT_EQ(giveUp.packet, first);
}

// Both requests fall due at pass 10, one with no retries left and one with a resend. Reporting
// give-ups after the whole sweep would put the send first in the log.
TEST_F(PeerTableTest, EachChannelsGiveUpIsReportedBeforeTheNextChannelIsStepped) {
    const std::uint32_t other = ipv4(192, 168, 1, 8);
    CPacket* givenUp = queue(peer, peerPort, 0x01, 0, 1);
    CPacket* resent = queue(other, peerPort, 0x02, 1, 1);
    runPasses(10);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2].kind, Kind::GiveUp);
    EXPECT_EQ(events[events.size() - 2].packet, givenUp);
    EXPECT_EQ(events.back().kind, Kind::Send);
    EXPECT_EQ(events.back().data, resent->data);
}

TEST_F(PeerTableTest, OnlyTheHeadOfAQueueCanBeAnswered) {
    queue(peer, peerPort, 0x01, 3, 1);
    queue(peer, peerPort, 0x02, 3, 1);
    PeerChannel* channel = table->findChannel(peer, peerPort);
    // The head is 0x01, so 0x82 is turned away although its request is waiting. Once 0x81 has
    // removed the head, the same 0x82 is accepted below.
    EXPECT_FALSE(table->match(channel, 0x82));  // answers the second, not the first
    EXPECT_FALSE(table->match(channel, 0x01));  // a request's own type is no answer
    EXPECT_EQ(channel->requests.size(), 2u);
    EXPECT_TRUE(passesOf(Kind::Release).empty());
    EXPECT_TRUE(table->match(channel, 0x81));
    EXPECT_TRUE(table->match(channel, 0x82));
    EXPECT_TRUE(channel->requests.empty());
    EXPECT_EQ(passesOf(Kind::Release).size(), 2u);
}

TEST_F(PeerTableTest, AChannelSendsToItsOwnPeerNotToThePacketsAddress) {
    CPacket* packet = request(0x01, 1, 1);
    // Deliberately different from the channel's address, so a send that took its target from the
    // packet would show up in the event.
    packet->ip = ipv4(10, 0, 0, 1);
    packet->port = 1;
    table->queue(table->findOrCreateChannel(peer, peerPort), packet);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].ip, peer);
    EXPECT_EQ(events[0].port, peerPort);
}

TEST_F(PeerTableTest, ASignExtendedAddressNamesTheSamePeer) {
    // In memory these octets are C0 A8 01 FF, which a little-endian host reads as 0xFF01A8C0, with
    // the top bit set.
    const std::uint32_t broadcast = ipv4(192, 168, 1, 255);  // a negative int on a little-endian host
    PeerChannel* channel = table->findOrCreateChannel(broadcast, peerPort);
    int asInt;
    std::memcpy(&asInt, &broadcast, sizeof asInt);
    // Where long has 64 bits, the cast through int fills the upper half with ones. The table must
    // compare the low 32 bits alone, or the same peer would get a second channel. With a 32-bit
    // long the value is unchanged.
    EXPECT_EQ(table->findOrCreateChannel(static_cast<unsigned long>(static_cast<long>(asInt)), peerPort), channel);
    EXPECT_EQ(table->channels.size(), 1u);
}

TEST(PeerChannel, BroadcastIsAFourthOctetOf255) {
    struct Case {
        std::uint32_t ip;
        bool broadcast;
    } cases[] = {
        {ipv4(192, 168, 1, 255), true}, {ipv4(255, 255, 255, 255), true}, {ipv4(10, 0, 0, 255), true},
        {ipv4(255, 1, 2, 3), false},    {ipv4(192, 168, 1, 7), false},    {0, false},
    };
    for (const Case& c : cases) {
        PeerChannel channel;
        channel.ip = c.ip;
        EXPECT_EQ(channel.isBroadcast(), c.broadcast) << std::hex << c.ip;
    }
}

struct BroadcastAnswer {
    const char* name;
    std::uint32_t senderIp;
    unsigned short senderPort;
    unsigned char cmdType;
    bool answered;
};

class BroadcastMatch : public PeerTableTest, public ::testing::WithParamInterface<BroadcastAnswer> {};

TEST_P(BroadcastMatch, AnyPeerOnTheSamePortCanAnswer) {
    const BroadcastAnswer& answer = GetParam();
    // The request waits on the broadcast channel, while the answer will arrive from a sender's own
    // address.
    CPacket* sent = queue(ipv4(192, 168, 1, 255), 0x1000, 0x05, 3, 1);
    ASSERT_EQ(table->findChannel(answer.senderIp, answer.senderPort), nullptr);

    PeerChannel* sender = table->findOrCreateChannel(answer.senderIp, answer.senderPort);
    EXPECT_EQ(table->match(sender, answer.cmdType), answer.answered);

    EXPECT_EQ(table->channels.size(), 2u);  // the sender has an idle channel of its own now
    EXPECT_TRUE(sender->requests.empty());
    PeerChannel* broadcast = table->findChannel(ipv4(192, 168, 1, 255), 0x1000);
    EXPECT_EQ(broadcast->requests.empty(), answer.answered);
    if (answer.answered) {
        ASSERT_EQ(passesOf(Kind::Release).size(), 1u);
        EXPECT_EQ(events.back().packet, sent);
        // A broadcast may draw answers from several devices; the first one completes the request
        // and the rest must be harmless.
        EXPECT_FALSE(table->match(sender, answer.cmdType));  // later answers find nothing to complete
    } else {
        EXPECT_TRUE(passesOf(Kind::Release).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Senders, BroadcastMatch,
    ::testing::Values(BroadcastAnswer{"SameSubnetSamePort", ipv4(192, 168, 1, 7), 0x1000, 0x85, true},
                      BroadcastAnswer{"OtherSubnetSamePort", ipv4(10, 0, 0, 5), 0x1000, 0x85, true},
                      BroadcastAnswer{"OtherPort", ipv4(192, 168, 1, 8), 0x2000, 0x85, false},
                      BroadcastAnswer{"OtherCommand", ipv4(192, 168, 1, 7), 0x1000, 0x86, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Broadcast answers are tried against a single channel per port, the earliest in the array, even
// when that one is idle and a later one has a matching request.
TEST_F(PeerTableTest, OnlyTheFirstBroadcastChannelOfAPortCanBeAnswered) {
    table->findOrCreateChannel(ipv4(192, 168, 1, 255), 0x1000);  // idle, earlier in the array
    queue(ipv4(192, 168, 2, 255), 0x1000, 0x05, 3, 1);
    PeerChannel* sender = table->findOrCreateChannel(peer, 0x1000);
    EXPECT_FALSE(table->match(sender, 0x85));
    EXPECT_TRUE(passesOf(Kind::Release).empty());

    // The same sender now succeeds because this request sits on the earlier channel; request 0x05
    // stays queued on the other.
    queue(ipv4(192, 168, 1, 255), 0x1000, 0x06, 3, 1);
    EXPECT_TRUE(table->match(sender, 0x86));
    EXPECT_EQ(passesOf(Kind::Release).size(), 1u);
}

TEST_F(PeerTableTest, AnIdleChannelIsReassignedAfter3000Passes) {
    PeerChannel* first = table->findOrCreateChannel(ipv4(10, 0, 0, 1), 1);
    PeerChannel* second = table->findOrCreateChannel(ipv4(10, 0, 0, 2), 2);
    PeerChannel* third = table->findOrCreateChannel(ipv4(10, 0, 0, 3), 3);
    // One pass short of the threshold, so a new peer still gets a channel of its own.
    runPasses(2999);
    PeerChannel* fresh = table->findOrCreateChannel(ipv4(10, 0, 0, 4), 4);
    EXPECT_NE(fresh, first);
    EXPECT_NE(fresh, second);
    EXPECT_NE(fresh, third);
    EXPECT_EQ(table->channels.size(), 4u);

    runPasses(1);
    // At 3000 idle passes the object is reused in place: a pointer kept from before now names
    // another peer. Its idle count restarts at 0, which is why the next new peer gets the second
    // channel and not this one again.
    EXPECT_EQ(table->findOrCreateChannel(ipv4(10, 0, 0, 5), 5), first);  // the earliest idle one
    EXPECT_EQ(first->ip, ipv4(10, 0, 0, 5));
    EXPECT_EQ(first->port, 5);
    EXPECT_EQ(table->idleTicks(first), 0);
    EXPECT_EQ(table->findOrCreateChannel(ipv4(10, 0, 0, 6), 6), second);
    EXPECT_EQ(table->findChannel(ipv4(10, 0, 0, 1), 1), nullptr);
    EXPECT_EQ(table->channels.size(), 4u);
}

TEST_F(PeerTableTest, ABusyChannelIsNeverReassigned) {
    PeerChannel* busy = table->findOrCreateChannel(peer, peerPort);
    // Interval 255 means 2550 passes between sends, so after 3100 passes the request has been
    // resent once and is still far from giving up.
    table->queue(busy, request(0x01, 255, 255));  // outlasts the passes below
    runPasses(3100);
    EXPECT_NE(table->findOrCreateChannel(ipv4(10, 0, 0, 9), 9), busy);
    EXPECT_EQ(busy->ip, peer);
}

TEST_F(PeerTableTest, IdleTicksStopAt50000) {
    PeerChannel* channel = table->findOrCreateChannel(peer, peerPort);
    runPasses(50000);
    EXPECT_EQ(table->idleTicks(channel), 50000);
    // The extra passes show that the count is held at its ceiling, so a channel left idle for long
    // stays eligible for reassignment.
    runPasses(600);
    EXPECT_EQ(table->idleTicks(channel), 50000);
}

TEST_F(PeerTableTest, SerialResponsesAnswerOnlyTheChannelOfTheirComNumber) {
    auto* serial = new PeerChannel();
    serial->ip = 0;
    serial->port = 3;
    // Ownership passes to the table here, so the test deletes neither channel.
    table->add(serial);
    auto* again = new PeerChannel();  // a second open of the same port
    again->port = 3;
    table->add(again);
    // With two channels of the same address, lookup returns the one added first; the duplicate
    // stays in the table but gets no requests through it.
    EXPECT_EQ(table->findChannel(0, 3), serial);

    // No channel has port 5 yet, so queue creates one with ip 0 and sends at once.
    CPacket* wrongPort = queue(0, 5, 0x01, 1, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].ip, 0u);  // still goes out on the serial line
    EXPECT_EQ(events[0].port, 5);
    // The answer arrives on port 3, whose queue is empty, and must not complete the request
    // waiting on port 5. That request therefore runs out: resent at pass 10, given up at 20.
    EXPECT_FALSE(table->match(table->findOrCreateChannel(0, 3), 0x81));
    runPasses(20);
    ASSERT_EQ(passesOf(Kind::GiveUp), std::vector<int>{20});
    EXPECT_EQ(events.back().packet, wrongPort);

    queue(0, 3, 0x02, 1, 1);
    EXPECT_TRUE(table->match(table->findOrCreateChannel(0, 3), 0x82));
    EXPECT_TRUE(again->requests.empty());
}

TEST_F(PeerTableTest, DestroyingTheTableDropsQueuedRequestsSilently) {
    queue(peer, peerPort, 0x01, 3, 1);
    queue(peer, peerPort, 0x02, 3, 1);
    queue(ipv4(10, 0, 0, 1), 1, 0x03, 3, 1);
    // Two sends by now, the heads of the two channels; request 0x02 is still waiting behind 0x01.
    std::size_t before = events.size();
    // Destroys the table while the fixture's log lives on, so a release or give-up raised by the
    // destructor would still be counted.
    table.reset();  // the pool frees the queued packets; the leak checker proves it
    EXPECT_EQ(events.size(), before);
}

// Uses ActingTable without the recording overrides, so the defaults decide: no command type is
// accepted as a response.
TEST(PeerTableDefaults, TheBareTableAnswersNothingAndStillGivesUp) {
    mutual::test::ActingTable table;
    CPacket* packet = table.pool.take(8);
    // No retries and interval 0 make the request due at the very first pass, so one tickAll
    // empties the queue.
    packet->retries = 0;
    packet->interval = 0;
    PeerChannel* channel = table.findOrCreateChannel(1, 1);
    table.queue(channel, packet);
    EXPECT_FALSE(table.match(channel, 0x80));
    EXPECT_FALSE(table.matchBroadcast(1, 0x80));
    table.tickAll();
    EXPECT_TRUE(channel->requests.empty());
    // The value 1 has no 255 in its fourth octet in either byte order, so port 1 has a channel but
    // no broadcast channel.
    EXPECT_EQ(table.findBroadcastChannel(1), nullptr);
}

}  // namespace

// Captures of listen and sim (--pcap), read back with tshark and the
// dissector of share/wireshark: every field tshark prints for a frame equals
// the library's description of the same bytes (describeKivFrame,
// describeCustomFrame), answers are linked to their requests, resends marked.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kit/temp_dir.h"
#include "kit/udp_peer.h"
#include "mutual/frame_description.h"
#include "protocol/kiv_frame.h"
#include "tool_process.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Fields = std::map<std::string, std::string>;

// The fields tshark is asked for, in its -e order.
const std::vector<std::string> kKivFields = {
    "kiv.frame",    "kiv.incoming", "kiv.terAddr",    "kiv.length",      "kiv.cmdType",     "kiv.cmdData",
    "kiv.pos",      "kiv.state",    "kiv.state_hex",  "kiv.time",        "kiv.subType",     "kiv.opt",
    "kiv.alarm",    "kiv.arm",      "kiv.version",    "kiv.remoteAddr",  "kiv.dataLen",     "kiv.code",
    "kiv.master",   "kiv.sub",      "kiv.readType",   "kiv.fileId",      "kiv.fileType",    "kiv.addr",
    "kiv.checksum_ok", "kiv.response_to", "kiv.response_in", "kiv.resend_of", "kiv.attempt", "_ws.col.Info"};
// readCapture cuts each name after its first dot, so the keys of a decoded frame are "frame",
// "protocolType" and, for the last one here, "col.Info".
const std::vector<std::string> kCustomFields = {"mutual_custom.frame",   "mutual_custom.incoming",
                                                "mutual_custom.protocolType", "mutual_custom.length",
                                                "mutual_custom.cmdType", "mutual_custom.response_to",
                                                "_ws.col.Info"};

// Single quotes keep the shell from expanding anything in a path; the text itself must hold no
// single quote, which would end the quoting early.
std::string shellQuote(const std::string& text) { return "'" + text + "'"; }

// tshark's two passes over the capture, one map of the non-empty fields per
// frame that the protocol decoded.
std::vector<Fields> readCapture(const std::string& file, const std::string& protocol,
                                const std::vector<std::string>& fields, const std::string& prefs = "") {
    // The first pass sees the whole capture, so that in the second a request can name the answer
    // that comes after it (response_in). "occurrence=f" prints just the first value of a repeated
    // field, which keeps one value per column. prefs goes in unquoted because the shell has to
    // split it into option and value.
    std::string command = "tshark -n -2 -X lua_script:" + shellQuote(MUTUAL_DISSECTOR_PATH) + " " + prefs + " -r " +
                          shellQuote(file) + " -Y " + protocol + " -T fields -E occurrence=f";
    for (const std::string& field : fields) {
        command += " -e " + field;
    }
    // Errors are read along with the fields, so that a failing exit status is reported with
    // tshark's own explanation; the loop below leaves such lines out by their lack of a tab.
    command += " 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string text;
    char chunk[4096];
    std::size_t got;
    while (pipe != nullptr && (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        text.append(chunk, got);
    }
    // Without a pipe nothing was read, and -1 stands for the exit status, so the check fails
    // rather than handing a null pointer to pclose.
    EXPECT_EQ(pipe != nullptr ? pclose(pipe) : -1, 0) << command << "\n" << text;
    std::vector<Fields> frames;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Empty fields still leave their tabs, so with two or more fields asked for, a frame's
        // line has at least one tab even when tshark filled in nothing.
        if (line.find('\t') == std::string::npos) {
            continue;  // tshark's own words ("Running as user root ...")
        }
        Fields values;
        std::size_t start = 0;
        for (const std::string& field : fields) {
            const std::size_t tab = line.find('\t', start);
            const std::string value = line.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
            if (!value.empty()) {
                // The name is cut after its first dot: "kiv.terAddr" becomes "terAddr", the word
                // the log uses. Empty values get no entry, so count() tells whether tshark showed
                // the field.
                values[field.substr(field.find('.') + 1)] = value;
            }
            // After the last column start stays at the line's end, where substr gives an empty
            // text, so a line with too few columns leaves the remaining fields out instead of
            // throwing.
            start = tab == std::string::npos ? line.size() : tab + 1;
        }
        frames.push_back(values);
    }
    return frames;
}

// Takes "0c:01" and "0c01" alike: the colons are dropped, then every two digits make a byte. A
// single digit left over at the end is ignored.
Bytes bytesOf(std::string hex) {
    Bytes bytes;
    std::string digits;
    for (char c : hex) {
        if (c != ':') {
            digits += c;
        }
    }
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// "terAddr 001.002., length 012, cmdType 07, pos 3" as name and value.
std::vector<std::pair<std::string, std::string>> pairsOf(const std::string& description) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    while (start < description.size()) {
        std::size_t end = description.find(", ", start);
        if (end == std::string::npos) {
            end = description.size();
        }
        const std::string pair = description.substr(start, end - start);
        // The split is at the first space, so a value may hold further ones. An entry without a
        // space becomes both name and value: space is npos, and npos + 1 wraps to 0.
        const std::size_t space = pair.find(' ');
        pairs.emplace_back(pair.substr(0, space), pair.substr(space + 1));
        // Skips the comma and the space. After the last entry this lies beyond the end, which ends
        // the loop.
        start = end + 2;
    }
    return pairs;
}

// The log prints hex fields as "%02X", tshark as "0x07"; numbers of either
// base are equal by value, text by its characters.
bool sameValue(const std::string& logged, const std::string& printed) {
    // Only the printed side shows its base: a logged "10" against "0x10" is read as 16 on both
    // sides, while against a plain "10" it is ten.
    if (printed.rfind("0x", 0) == 0) {
        return std::stoll(logged, nullptr, 16) == std::stoll(printed, nullptr, 16);
    }
    // Leading zeros do not count between numbers: "012" equals "12". An address such as "001.002."
    // has dots, so it is compared as text. An empty logged value is kept from stoll, which would
    // throw.
    const bool numeric = logged.find_first_not_of("-0123456789") == std::string::npos &&
                         printed.find_first_not_of("-0123456789") == std::string::npos && !logged.empty();
    return numeric && logged.find('.') == std::string::npos ? std::stoll(logged) == std::stoll(printed)
                                                            : logged == printed;
}

// The fields of the dissector that are not part of the log's words.
bool isTrackingField(const std::string& name) {
    // These are the keys readCapture makes, hence "col.Info" for the Info column. A new field of
    // the dissector that the log does not print must be added here, or
    // expectFieldsAreTheDescription reports it.
    for (const char* own : {"frame", "incoming", "checksum_ok", "response_to", "response_in", "resend_of", "attempt",
                            "col.Info"}) {
        if (name == own) {
            return true;
        }
    }
    return false;
}

// Compares in both directions: each entry of the description must be among tshark's fields with
// the same value, and each field tshark shows must be in the description or be a tracking field.
// The Info column is checked last, against the whole text.
void expectFieldsAreTheDescription(const Fields& fields, const std::string& description) {
    const std::string frame = fields.count("frame") ? fields.at("frame") : "?";
    std::map<std::string, bool> used;
    const bool alarm = description.find(", alarm ") != std::string::npos;
    for (const auto& [name, logged] : pairsOf(description)) {
        // In a description that also has an alarm entry, the state is looked up under the
        // dissector's hexadecimal field, and it is that name which is marked as used.
        const std::string field = name == "state" && alarm ? "state_hex" : name;
        const auto printed = fields.find(field);
        if (printed == fields.end()) {
            ADD_FAILURE() << "frame " << frame << ": tshark shows no " << field << " (" << description << ")";
            // Goes on with the next entry, so that one run lists all the differences of a frame.
            continue;
        }
        used[field] = true;
        EXPECT_TRUE(sameValue(logged, printed->second))
            << "frame " << frame << ": " << name << " is " << printed->second << ", the log says " << logged;
    }
    for (const auto& [name, value] : fields) {
        EXPECT_TRUE(used.count(name) || isTrackingField(name))
            << "frame " << frame << ": tshark shows " << name << " " << value << ", which the log does not";
    }
    const std::string info = fields.count("col.Info") ? fields.at("col.Info") : "";
    EXPECT_EQ(info.substr(0, description.size()), description) << "frame " << frame;
    // Behind the description the Info column may carry only additions in brackets, set off by a
    // space.
    EXPECT_TRUE(info.size() == description.size() || info.compare(description.size(), 2, " [") == 0) << info;
}

std::string kivDescription(const Bytes& frame, bool incoming) {
    char text[mutual::kFrameDescriptionSize];
    mutual::describeKivFrame(frame.data(), static_cast<int>(frame.size()), incoming, text, sizeof text);
    return text;
}

// A Kiv frame with its length byte and checksum filled in.
Bytes kivFrame(std::uint8_t cmdType, Bytes data, int length = 0, bool goodChecksum = true) {
    // Seven bytes come before the data and the checksum follows it: four data bytes give 7 + 4 + 1
    // = 12, so the length byte becomes 0x0C. Bytes 1 and 2 are the address that the log prints as
    // "001.002.".
    Bytes frame(7 + data.size() + 1, 0);
    frame[1] = 1;
    frame[2] = 2;
    frame[6] = cmdType;
    for (std::size_t i = 0; i < data.size(); ++i) {
        frame[7 + i] = data[i];
    }
    // A length of 0 means the frame's real size; another value is written as it is, whatever the
    // size.
    frame[0] = static_cast<std::uint8_t>(length != 0 ? length : frame.size());
    // Must come last: checksum() gets a pointer and no size, so the length byte and the data have
    // to be in place. A bad checksum is the right one plus 1, wrapping within the byte.
    frame.back() = static_cast<std::uint8_t>(mutual::kiv::checksum(frame.data()) + (goodChecksum ? 0 : 1));
    return frame;
}

class CaptureTest : public testing::Test {
protected:
    mutual::test::TempDir folder;
};

// The expected text is made from the bytes tshark reports, not written down here, so the dissector
// and the library are compared on exactly the same frame. The capture holds both the frames sent
// to listen and its acknowledgements.
TEST_F(CaptureTest, EveryKivFieldTsharkPrintsIsTheLibrarysDescription) {
    // The last frame's length byte says 10 (7 + 2 + 1), but 12 bytes are sent, to see that both
    // sides treat surplus bytes alike.
    const std::vector<Bytes> frames = {
        kivFrame(0x05, {1, 2, 3, 0xAB}),
        kivFrame(0x06, {3, 1, 1, 2}),
        kivFrame(0x07, {3, 1, 0, 0}),
        kivFrame(0x0F, {4, 1, 2}),
        kivFrame(0x20, {0xA1, 0x0B, 0xFF}),
        kivFrame(0x25, {2, 0, 0, 0, 0, 0, 1, 2, 3}),
        kivFrame(0x2A, {0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFE, 9, 9}),            // remoteAddr -2
        kivFrame(0x3C, {0, 0, 0, 7, 1, 2, 3, 4, 0, 9}),
        kivFrame(0x3D, {1, 2, 3, 0, 0x80, 0, 0, 1, 0, 0, 0, 4, 5, 6}),     // addr below 0
        kivFrame(0x3D, {1, 2, 3, 0}),                                     // fields past its end
        kivFrame(0x44, {1, 2, 3}),                                        // header alone
        kivFrame(0x1C, {1}),                                              // not acknowledged
        kivFrame(0x07, {3, 1, 0}, 0, false),                              // wrong checksum
        [] { Bytes f = kivFrame(0x07, {5, 0}); f.push_back(0xEE); f.push_back(0xEE); return f; }(),  // N + 2
    };
    // listen takes no port 0: it is given one the system just had free.
    const std::uint16_t port = mutual::test::freeUdpPort();
    clitest::Background host("", {"listen", "--udp", std::to_string(port), "--pcap", "kiv.pcap", "--count",
                                  std::to_string(frames.size())});
    // A datagram sent before the port is open would be lost, and the host would then never reach
    // its --count.
    ASSERT_TRUE(host.waitForOutput("listening")) << host.output();
    mutual::test::UdpPeer device;
    for (const Bytes& frame : frames) {
        ASSERT_TRUE(device.sendTo(port, frame));
    }
    // The host ends by itself after the counted frames; the capture is read only once its writer
    // is gone.
    ASSERT_EQ(host.wait(20000), 0) << host.output();

    // The port as the dissector's setting: the heuristic takes only frames whose checksum holds.
    const std::vector<Fields> decoded =
        readCapture("kiv.pcap", "kiv", kKivFields, "-o kiv.udp_ports:" + std::to_string(port));
    int received = 0;
    int acks = 0;
    for (const Fields& fields : decoded) {
        // Stops here because the at() calls below would throw on a missing field.
        ASSERT_TRUE(fields.count("frame") && fields.count("incoming")) << "a frame without its bytes";
        const Bytes bytes = bytesOf(fields.at("frame"));
        const bool incoming = fields.at("incoming") == "1";
        expectFieldsAreTheDescription(fields, kivDescription(bytes, incoming));
        const bool checksumHolds = mutual::kiv::hasValidChecksum(bytes.data());
        EXPECT_EQ(fields.count("checksum_ok") ? fields.at("checksum_ok") : "?", checksumHolds ? "1" : "0")
            << fields.at("frame");
        if (incoming) {
            ++received;
            // Byte 6 is the command type. Of the frames sent, only the one with 0x1C is expected
            // to stay unanswered; even the one with the wrong checksum is expected to have its
            // acknowledgement.
            const bool acknowledged = bytes[6] != 0x1C;
            EXPECT_EQ(fields.count("response_in") == 1, acknowledged) << fields.at("frame");
        } else {
            ++acks;
            EXPECT_EQ(fields.count("response_to"), 1u) << "an acknowledgement linked to its request";
        }
    }
    std::string seen;
    for (const Fields& fields : decoded) {
        seen += fields.at("incoming") + " " + fields.at("frame") + "\n";
    }
    EXPECT_EQ(received, static_cast<int>(frames.size())) << seen;
    // One fewer than was sent, for the 0x1C frame: 14 received, 13 acknowledged.
    EXPECT_EQ(acks, static_cast<int>(frames.size()) - 1);
}

TEST_F(CaptureTest, CustomFramesAreTheirDescriptionOnAConfiguredPort) {
    const std::uint16_t port = mutual::test::freeUdpPort();
    clitest::Background host("", {"listen", "--udp", std::to_string(port), "--protocol", "custom", "--type", "7",
                                  "--pcap", "custom.pcap", "--count", "2"});
    ASSERT_TRUE(host.waitForOutput("listening")) << host.output();
    mutual::test::UdpPeer device;
    // In both frames the second byte is the size, 0x0A for ten bytes and 0x08 for eight, and the
    // fourth is the 7 given as --type.
    ASSERT_TRUE(device.sendTo(port, {0x55, 0x0A, 0x00, 0x07, 0x05, 0x00, 0x00, 0x00, 0x00, 0x55}));
    ASSERT_TRUE(device.sendTo(port, {0x55, 0x08, 0x09, 0x07, 0x85, 0x01, 0x02, 0x55}));
    ASSERT_EQ(host.wait(20000), 0) << host.output();
    // The port as the dissector's setting, as a user would give it.
    const std::vector<Fields> decoded =
        readCapture("custom.pcap", "mutual_custom", kCustomFields, "-o kiv.custom_ports:" + std::to_string(port));
    // Exactly the two frames sent: an answer from the host decoded as this protocol would make it
    // three.
    ASSERT_EQ(decoded.size(), 2u);
    for (const Fields& fields : decoded) {
        const Bytes bytes = bytesOf(fields.at("frame"));
        char text[mutual::kFrameDescriptionSize];
        mutual::describeCustomFrame(bytes.data(), static_cast<int>(bytes.size()), 7, text, sizeof text);
        expectFieldsAreTheDescription(fields, text);
    }
}

// The sim's capture on both transports: its serial frames in the capture's
// own header, the resends of the requests it left unanswered marked, and its
// acknowledgement linked to the request it answers.
TEST_F(CaptureTest, SerialFramesAndResendsOfASimsCapture) {
    // Declared before the sim, so that it is destroyed after it and the line outlasts the process
    // that has it open.
    clitest::PtyPair line;
    ASSERT_TRUE(line.ready());
    // The first two requests are dropped on each transport, so the third copy is the one answered;
    // --retries 3 below allows one more than that.
    clitest::Background sim("", {"sim", "--udp", "0", "--serial", line.end(0), "--drop-first", "2", "--pcap",
                                 "sim.pcap"});
    ASSERT_TRUE(sim.waitForOutput("serial line")) << sim.output();
    const std::string frame = "0C 01 02 00 00 00 07 03 01 00 00 00";
    // runTool returns once the tool has ended, so the serial frames are all captured before the
    // first UDP one. The index arithmetic below relies on this order.
    const clitest::Run serial = clitest::runTool({"send", "--serial", line.end(1), "--retries", "3", "--interval", "1",
                                                  frame});
    ASSERT_EQ(serial.status, 0) << serial.out << serial.err;
    const clitest::Run udp = clitest::runTool({"send", "--to", "127.0.0.1:" + std::to_string(clitest::simPort(sim)),
                                               "--retries", "3", "--interval", "1", frame});
    ASSERT_EQ(udp.status, 0) << udp.out << udp.err;
    sim.stop(SIGTERM);

    // No port is passed, unlike in the other tests: the dissector has to find the sim's UDP frames
    // without being told where it listens.
    const std::vector<Fields> decoded = readCapture("sim.pcap", "kiv", kKivFields);
    ASSERT_EQ(decoded.size(), 8u) << "per transport: the request, two resends and the acknowledgement";
    for (int transport = 0; transport < 2; ++transport) {
        // tshark numbers frames from 1, the vector from 0. For the second transport first is 4:
        // the request is frame 5, its resends are frames 6 and 7 with attempts 2 and 3, and the
        // acknowledgement is frame 8.
        const int first = transport * 4;
        const std::string request = std::to_string(first + 1);
        for (int resend = 1; resend <= 2; ++resend) {
            const Fields& copy = decoded[first + resend];
            EXPECT_EQ(copy.count("resend_of") ? copy.at("resend_of") : "", request);
            EXPECT_EQ(copy.count("attempt") ? copy.at("attempt") : "", std::to_string(resend + 1));
        }
        const Fields& ack = decoded[first + 3];
        EXPECT_EQ(ack.count("response_to") ? ack.at("response_to") : "", request);
        EXPECT_EQ(ack.at("incoming"), "0");
        // The answer is linked from the original request, although it was the third copy that drew
        // it.
        EXPECT_EQ(decoded[first].count("response_in") ? decoded[first].at("response_in") : "",
                  std::to_string(first + 4));
        for (int i = first; i < first + 4; ++i) {
            expectFieldsAreTheDescription(decoded[i],
                                          kivDescription(bytesOf(decoded[i].at("frame")), decoded[i].at("incoming") == "1"));
        }
    }
}

}  // namespace

// --metrics of listen and sim, scraped with curl as Prometheus would and
// checked with promtool (Debian's prometheus package): the exposition format
// holds, and the samples count what went over the wire.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "kit/temp_dir.h"
#include "kit/udp_peer.h"
#include "tool_process.h"

namespace {

// The status is what pclose returns, a wait status and not a plain exit code. Zero still means
// that the command exited with 0, and -1 that no pipe could be opened.
struct Shell {
    int status;
    std::string out;
};

Shell shell(const std::string& command) {
    // stderr joins stdout, so a failed expectation can print the command's own message.
    std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    std::string out;
    char chunk[4096];
    std::size_t got;
    // Reads to the end of the output before pclose waits for the command, which could otherwise
    // block on a full pipe. A short read is fine, as just the bytes received are appended.
    while (pipe != nullptr && (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        out.append(chunk, got);
    }
    return {pipe != nullptr ? pclose(pipe) : -1, out};
}

// The URL a subcommand printed: "metrics on http://127.0.0.1:PORT/metrics".
std::string metricsUrl(const clitest::Background& process) {
    const std::string text = process.output();
    const std::size_t start = text.find("http://");
    // Takes the text from the scheme to the end of its line. Without a line end the count is
    // larger than what remains, and substr stops at the end of the text. An empty result means
    // that no URL was printed.
    return start == std::string::npos ? "" : text.substr(start, text.find('\n', start) - start);
}

// Scrapes url and lets promtool judge the text; answers the text.
std::string scrapeAndCheck(const std::string& url) {
    // With --fail an HTTP error gives curl a status other than zero. Headers and body go to
    // separate files, so that promtool gets the body alone.
    const Shell scrape = shell("curl -sS --fail -D headers.txt -o metrics.txt '" + url + "'");
    EXPECT_EQ(scrape.status, 0) << scrape.out;
    const std::string headers = mutual::test::readFile("headers.txt");
    EXPECT_NE(headers.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << headers;
    const Shell check = shell("promtool check metrics < metrics.txt");
    EXPECT_EQ(check.status, 0) << check.out;
    return mutual::test::readFile("metrics.txt");
}

class MetricsTest : public testing::Test {
protected:
    mutual::test::TempDir folder;
};

TEST_F(MetricsTest, ListenServesTheEnginesCountersInTheFormat) {
    const std::uint16_t port = mutual::test::freeUdpPort();
    // Port 0 leaves the choice of the metrics port to the system, which is why the URL is read
    // back from the output.
    clitest::Background listen("", {"listen", "--udp", std::to_string(port), "--metrics", "127.0.0.1:0"});
    ASSERT_TRUE(listen.waitForOutput("listening")) << listen.output();
    const std::string url = metricsUrl(listen);
    ASSERT_FALSE(url.empty()) << listen.output();
    mutual::test::UdpPeer device;
    // A complete frame: its first byte, 0x0C, is its length of 12, and its last is the sum of the
    // others, 0C+01+02+07+03+01 = 1A. It accounts for the one frame received and the one
    // acknowledgement sent.
    ASSERT_TRUE(device.sendTo(port, {0x0C, 0x01, 0x02, 0x00, 0x00, 0x00, 0x07, 0x03, 0x01, 0x00, 0x00, 0x1A}));
    // Three bytes are too few for a frame and must raise the invalid_length count instead.
    ASSERT_TRUE(device.sendTo(port, {1, 2, 3}));
    // Both datagrams must have had their effect before the scrape, or the counters could be read
    // too early. The acknowledgement stands for the first, the word "dropped" for the second.
    ASSERT_TRUE(device.receive(10000).has_value()) << "the acknowledgement";
    ASSERT_TRUE(listen.waitForOutput("dropped")) << listen.output();

    const std::string text = scrapeAndCheck(url);
    EXPECT_NE(text.find("mutual_frames_received_total{transport=\"udp\"} 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("mutual_acks_sent_total 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("mutual_input_dropped_total{transport=\"udp\",reason=\"invalid_length\"} 1\n"),
              std::string::npos);
    EXPECT_NE(text.find("# TYPE mutual_packets_out gauge\n"), std::string::npos);
    // Only /metrics is served.
    EXPECT_NE(shell("curl -sS --fail '" + url.substr(0, url.rfind('/')) + "/other'").status, 0);
}

TEST_F(MetricsTest, SimServesItsFramesAndItsOwnDrops) {
    clitest::Background sim("", {"sim", "--udp", "0", "--drop-first", "1", "--metrics", "127.0.0.1:0"});
    ASSERT_TRUE(sim.waitForOutput("metrics on")) << sim.output();
    // The first copy is dropped and the resend a second later is answered. That makes two frames
    // received, one sent and one request dropped, the numbers expected below.
    const clitest::Run send = clitest::runTool(
        {"send", "--to", "127.0.0.1:" + std::to_string(clitest::simPort(sim)), "--retries", "2", "--interval", "1",
         "0C 01 02 00 00 00 07 03 01 00 00 00"});
    ASSERT_EQ(send.status, 0) << send.out << send.err;
    const std::string text = scrapeAndCheck(metricsUrl(sim));
    EXPECT_NE(text.find("mutual_frames_received_total{transport=\"udp\"} 2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("mutual_frames_sent_total{transport=\"udp\"} 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("mutual_sim_requests_dropped_total 1\n"), std::string::npos) << text;
}

TEST_F(MetricsTest, AnAddressThatCannotBeServedIsABadUsage) {
    // In turn: no host, a port above 65535, a host name, and a well-formed address that fails only
    // when it is bound, provided the machine does not own it.
    for (const char* address : {"9464", "localhost:99999", "example.com:9464", "10.255.255.1:9464"}) {
        const clitest::Run run = clitest::runTool({"sim", "--udp", "0", "--metrics", address, "--count", "1"});
        EXPECT_EQ(run.status, 2) << address << ": " << run.err;
        EXPECT_NE(run.err.find("--metrics"), std::string::npos) << address << ": " << run.err;
    }
}

}  // namespace

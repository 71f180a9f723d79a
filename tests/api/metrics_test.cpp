// The counters in the Prometheus text format (mutual/metrics.h): every field
// of counters.h in the one table, each value in exactly one sample, and text
// that a strict reader of the format takes.
#include "mutual/metrics.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/metric_fields.h"

namespace mutual {
namespace {

// Renders counter structs as Prometheus text and reads the text back, either through a parser that
// fails the running test on a malformed line or by searching for whole sample lines. The counters
// are numbered, so that a value tells which field it came from, or zero except for a few fields.
// One test instead compares the metric table with the field names found in the header's source.
// Tests that call renderMetrics directly rely on its answer: the full text length without the
// terminator, or -1 for a refused source.
constexpr int kCounterFields = sizeof(MutualCounters) / sizeof(std::uint64_t);

// Counters whose k-th field holds 1000 + k.
MutualCounters numbered() {
    MutualCounters counters;
    // The division behind kCounterFields rounds down, so a struct size that is no multiple of
    // eight would leave this array shorter than the struct. The assertion stops the build before
    // memcpy could read past its end.
    std::uint64_t values[kCounterFields];
    for (int k = 0; k < kCounterFields; ++k) {
        // Distinct values expose mix-ups: if the row for field 3 read field 4, 1004 would appear
        // twice and 1003 not at all.
        values[k] = 1000 + static_cast<std::uint64_t>(k);
    }
    static_assert(sizeof values == sizeof counters, "every field is a uint64_t");
    std::memcpy(&counters, values, sizeof counters);
    return counters;
}

// One sample line taken apart. The labels keep their braces and are empty when the line has none.
struct Sample {
    std::string family;
    std::string labels;
    std::uint64_t value;
};

// Reads the text as a strict scraper does: every family has # HELP, then
// # TYPE, then its samples, together; counters end in _total; every line
// ends with a line feed. Fails the test on the first line that breaks this.
std::vector<Sample> parseStrictly(const std::string& text, std::map<std::string, std::string>* types) {
    static const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) [^\n]+)");
    static const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge))");
    // Group 1 is the family, group 2 the whole brace block and group 5 the value; groups 3 and 4
    // only serve the repetition inside the braces.
    static const std::regex sample(
        R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\.)*",?)*\})? ([0-9]+))");
    // Checked on the whole text, because getline drops the line feed and would accept a last line
    // without one.
    EXPECT_TRUE(text.empty() || text.back() == '\n');
    std::vector<Sample> samples;
    std::set<std::string> finished;
    std::string current;
    std::string helped;
    std::istringstream lines(text);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, m, help)) {
            EXPECT_EQ(finished.count(m[1]), 0u) << "family written twice: " << line;
            // A family counts as finished once the next # HELP opens, so a later # HELP with its
            // name is caught.
            if (!current.empty()) {
                finished.insert(current);
            }
            helped = m[1];
            // Until the # TYPE line comes, a sample is compared with an empty name and fails.
            current.clear();
        } else if (std::regex_match(line, m, type)) {
            EXPECT_EQ(m[1], helped) << "# TYPE without its # HELP: " << line;
            current = m[1];
            (*types)[current] = m[2];
            // Both sides are booleans, so a gauge that ends in _total fails too. The size test
            // keeps the start given to substr from wrapping below zero.
            EXPECT_EQ(m[2] == "counter", current.size() > 6 && current.substr(current.size() - 6) == "_total") << line;
        } else if (std::regex_match(line, m, sample)) {
            EXPECT_EQ(m[1], current) << "sample outside its family: " << line;
            const std::string labels = m[2].matched ? m[2].str() : "";
            samples.push_back({m[1], labels, std::stoull(m[5])});
        } else {
            ADD_FAILURE() << "not a line of the format: '" << line << "'";
        }
    }
    return samples;
}

// Takes the field names from the header's text, as the compiled struct no longer carries them. If
// the file cannot be read, neither marker is found and the test fails.
std::vector<std::string> fieldsDeclaredInHeader() {
    std::ifstream in(MUTUAL_COUNTERS_HEADER);
    std::stringstream text;
    text << in.rdbuf();
    const std::string header = text.str();
    const std::size_t begin = header.find("typedef struct MutualCounters {");
    const std::size_t end = header.find("} MutualCounters;");
    EXPECT_NE(begin, std::string::npos);
    EXPECT_NE(end, std::string::npos);
    const std::string body = header.substr(begin, end - begin);
    static const std::regex field(R"(uint64_t\s+([A-Za-z_][A-Za-z0-9_]*)\s*;)");
    std::vector<std::string> names;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), field); it != std::sregex_iterator(); ++it) {
        names.push_back((*it)[1]);
    }
    return names;
}

TEST(Metrics, EveryFieldOfTheHeaderIsInTheTable) {
#ifdef _WIN32
    GTEST_SKIP() << "the header is read by its path in the source tree, which Wine does not map";
#endif
    int count = 0;
    const MetricField* table = metricFields(&count);
    std::set<std::string> inTable;
    for (int i = 0; i < count; ++i) {
        inTable.insert(table[i].field);
    }
    const std::vector<std::string> declared = fieldsDeclaredInHeader();
    // The size of the struct checks the parse: a declaration the pattern does not match would
    // otherwise be missing from the loop below without notice.
    EXPECT_EQ(static_cast<int>(declared.size()), kCounterFields) << "counters.h declares fields the parse missed";
    for (const std::string& name : declared) {
        EXPECT_EQ(inTable.count(name), 1u) << "MutualCounters::" << name << " has no metric in the table";
    }
}

TEST(Metrics, EachFieldIsOneSampleOfAWellFormedFamily) {
    const MutualCounters counters = numbered();
    std::map<std::string, std::string> types;
    const std::vector<Sample> samples = parseStrictly(metricsText(counters), &types);
    // A multiset keeps duplicates, so a field written in two samples is seen.
    std::multiset<std::uint64_t> values;
    for (const Sample& s : samples) {
        values.insert(s.value);
    }
    for (int k = 0; k < kCounterFields; ++k) {
        EXPECT_EQ(values.count(1000 + static_cast<std::uint64_t>(k)), 1u) << "field " << k << " of MutualCounters";
    }
    // The loop above would let through extra samples with values outside its range; the equal
    // total leaves no room for them.
    EXPECT_EQ(static_cast<int>(samples.size()), kCounterFields);
    // A family that was never written gives an empty type here, which fails the comparison.
    EXPECT_EQ(types["mutual_outcomes_waiting"], "gauge");
    EXPECT_EQ(types["mutual_packets_out"], "gauge");
    EXPECT_EQ(types["mutual_deliveries_awaiting_commit"], "gauge");
    EXPECT_EQ(types["mutual_frames_received_total"], "counter");
}

TEST(Metrics, PerTransportFieldsAreOneFamilyWithTheirLabel) {
    MutualCounters counters{};
    counters.udpFramesReceived = 7;
    counters.serialFramesReceived = 3;
    counters.droppedTooLong = 2;
    const std::string text = metricsText(counters);
    // The line feed in the searched text ends the value, so 70 would not pass for 7.
    EXPECT_NE(text.find("mutual_frames_received_total{transport=\"udp\"} 7\n"), std::string::npos) << text;
    EXPECT_NE(text.find("mutual_frames_received_total{transport=\"serial\"} 3\n"), std::string::npos);
    EXPECT_NE(text.find("mutual_input_dropped_total{transport=\"udp\",reason=\"too_long\"} 2\n"), std::string::npos);
}

TEST(Metrics, SeveralEnginesShareEachFamilyApartByTheirLabels) {
    MutualCounters doors{};
    MutualCounters alarms{};
    doors.acksSent = 5;
    alarms.acksSent = 9;
    const MetricsSource sources[] = {{&doors, "engine=\"doors\""}, {&alarms, "engine=\"alarms\""}};
    // The first call has no buffer and only measures; the second needs one byte more for the
    // terminator, which resize then cuts off.
    const int length = renderMetrics(sources, 2, nullptr, 0);
    ASSERT_GT(length, 0);
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    ASSERT_EQ(renderMetrics(sources, 2, &text[0], length + 1), length);
    text.resize(static_cast<std::size_t>(length));
    std::map<std::string, std::string> types;
    const std::vector<Sample> samples = parseStrictly(text, &types);
    EXPECT_EQ(static_cast<int>(samples.size()), 2 * kCounterFields);
    EXPECT_NE(text.find("mutual_acks_sent_total{engine=\"doors\"} 5\n"), std::string::npos);
    EXPECT_NE(text.find("mutual_acks_sent_total{engine=\"alarms\"} 9\n"), std::string::npos);
    // The source's labels follow those of the metric itself, and a zero counter still gets its
    // sample.
    EXPECT_NE(text.find("mutual_frames_sent_total{transport=\"udp\",engine=\"alarms\"} 0\n"), std::string::npos);
}

TEST(Metrics, RefusesLabelsThatWouldBreakTheFormat) {
    const MutualCounters counters{};
    // Each string breaks one rule, in order: no value, no quotes, an open quote, a raw line feed,
    // a name starting with a digit, a trailing comma, a missing comma, an unknown escape.
    for (const char* labels : {"engine", "engine=doors", "engine=\"doors", "engine=\"a\nb\"", "1x=\"a\"",
                               "engine=\"a\",", "engine=\"a\" site=\"b\"", "engine=\"bad \\q\""}) {
        const MetricsSource source{&counters, labels};
        EXPECT_EQ(renderMetrics(&source, 1, nullptr, 0), -1) << labels;
    }
    const MetricsSource escaped{&counters, "engine=\"a \\\"b\\\" \\\\ \\n\""};
    EXPECT_GT(renderMetrics(&escaped, 1, nullptr, 0), 0);
    const MetricsSource none{nullptr, ""};
    EXPECT_EQ(renderMetrics(&none, 1, nullptr, 0), -1);
}

TEST(Metrics, ACutTextIsTerminatedAndTheWholeLengthAnswered) {
    const MutualCounters counters{};
    const MetricsSource source{&counters, nullptr};
    const int whole = renderMetrics(&source, 1, nullptr, 0);
    char small[16];
    // The fill leaves no zero byte, so strlen finds 15 only if the renderer itself put the
    // terminator in the last of the 16 bytes.
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(renderMetrics(&source, 1, small, sizeof small), whole);
    EXPECT_EQ(std::strlen(small), sizeof small - 1);
    EXPECT_EQ(std::string(small), metricsText(counters).substr(0, sizeof small - 1));
}

}  // namespace
}  // namespace mutual

// The counters in the Prometheus text format, written from the one table of
// metric_fields.h.
#include "mutual/metrics.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "api/metric_fields.h"

namespace mutual {
namespace {

// Gives a row its name and offset from one word, so the two cannot drift apart.
#define MUTUAL_FIELD(name) #name, offsetof(MutualCounters, name)

// The first row of a family carries the help text and the later ones nullptr. renderMetrics starts
// a family at the row with help and looks only onwards from there, so a row placed before it would
// not be written. The type is taken from that first row too. Rows of one family need different
// labels, or their samples could not be told apart.
const MetricField kFields[] = {
    {MUTUAL_FIELD(udpFramesReceived), "mutual_frames_received_total", "transport=\"udp\"",
     "Frames received and handled (valid datagrams from other sockets; frames cut out of the serial bytes).", false},
    {MUTUAL_FIELD(serialFramesReceived), "mutual_frames_received_total", "transport=\"serial\"", nullptr, false},
    {MUTUAL_FIELD(udpFramesSent), "mutual_frames_sent_total", "transport=\"udp\"",
     "Frames put on the wire: requests, resends, responses and acknowledgements.", false},
    {MUTUAL_FIELD(serialFramesSent), "mutual_frames_sent_total", "transport=\"serial\"", nullptr, false},
    {MUTUAL_FIELD(udpSendFailures), "mutual_send_failures_total", "transport=\"udp\"",
     "Frames the transport did not take: datagrams the socket refused, frames the serial line could not write in "
     "time.",
     false},
    {MUTUAL_FIELD(serialWritesFailed), "mutual_send_failures_total", "transport=\"serial\"", nullptr, false},
    {MUTUAL_FIELD(droppedInvalidLength), "mutual_input_dropped_total", "transport=\"udp\",reason=\"invalid_length\"",
     "Input dropped unhandled, by reason: datagrams that are no valid frame, from the engine's own socket or longer "
     "than 256 bytes; serial bytes that formed no frame.",
     false},
    {MUTUAL_FIELD(droppedOwnDatagram), "mutual_input_dropped_total", "transport=\"udp\",reason=\"own_datagram\"",
     nullptr, false},
    {MUTUAL_FIELD(droppedTooLong), "mutual_input_dropped_total", "transport=\"udp\",reason=\"too_long\"", nullptr,
     false},
    {MUTUAL_FIELD(droppedSerialBytes), "mutual_input_dropped_total", "transport=\"serial\",reason=\"serial_bytes\"",
     nullptr, false},
    {MUTUAL_FIELD(acksSent), "mutual_acks_sent_total", "",
     "Acknowledgements of received requests written, each after its request was delivered.", false},
    {MUTUAL_FIELD(acksWithheld), "mutual_acks_withheld_total", "",
     "Acknowledgements not written because the request was not delivered (the device resends).", false},
    {MUTUAL_FIELD(requestsQueued), "mutual_requests_queued_total", "", "The application's requests taken onto a queue.",
     false},
    {MUTUAL_FIELD(requestsResent), "mutual_requests_resent_total", "", "Resends of requests on their retry schedule.",
     false},
    {MUTUAL_FIELD(requestsAnswered), "mutual_requests_answered_total", "", "Requests ended by a matching response.",
     false},
    {MUTUAL_FIELD(requestsGivenUp), "mutual_requests_given_up_total", "", "Requests ended with their retries spent.",
     false},
    {MUTUAL_FIELD(postsRefused), "mutual_posts_refused_total", "",
     "Posts the application's window refused (queue full, window gone).", false},
    {MUTUAL_FIELD(outcomesWaiting), "mutual_outcomes_waiting", "",
     "Answers and give-ups held now until the application's window takes them.", true},
    {MUTUAL_FIELD(deepestQueue), "mutual_deepest_queue", "", "The most requests one peer's queue has held.", true},
    {MUTUAL_FIELD(packetsMade), "mutual_packets_made_total", "", "Packets the engine's pool has made.", false},
    {MUTUAL_FIELD(packetsOut), "mutual_packets_out", "",
     "Packets lent out now (queued, in flight, or held by the application).", true},
    {MUTUAL_FIELD(sendsRefused), "mutual_sends_refused_total", "reason=\"null_data\"",
     "Sends refused, by reason: null data with a non-zero length; before start or once close has begun; 1024 bytes "
     "or more; no memory; a new peer while every channel of a full peer table is busy; the peer's queue at its "
     "bound.",
     false},
    {MUTUAL_FIELD(sendsRefusedNotStarted), "mutual_sends_refused_total", "reason=\"not_started\"", nullptr, false},
    {MUTUAL_FIELD(sendsRefusedTooLong), "mutual_sends_refused_total", "reason=\"too_long\"", nullptr, false},
    {MUTUAL_FIELD(sendsRefusedNoMemory), "mutual_sends_refused_total", "reason=\"no_memory\"", nullptr, false},
    {MUTUAL_FIELD(sendsRefusedPeersBusy), "mutual_sends_refused_total", "reason=\"peers_busy\"", nullptr, false},
    {MUTUAL_FIELD(sendsRefusedQueueFull), "mutual_sends_refused_total", "reason=\"queue_full\"", nullptr, false},
    {MUTUAL_FIELD(requestsClosed), "mutual_requests_closed_total", "",
     "Requests still queued at close, given up as closed.", false},
    {MUTUAL_FIELD(acksOnCommit), "mutual_acks_on_commit_total", "",
     "Acknowledgements written when the application committed a request.", false},
    {MUTUAL_FIELD(deliveriesAwaitingCommit), "mutual_deliveries_awaiting_commit", "",
     "Delivered requests not yet committed now.", true},
    {MUTUAL_FIELD(repeatsAwaitingCommit), "mutual_repeats_awaiting_commit_total", "",
     "Resends delivered while an earlier copy awaited commit.", false},
    {MUTUAL_FIELD(packetsRefused), "mutual_packets_refused_total", "",
     "Returned packets that no pool made, or returned twice.", false},
    {MUTUAL_FIELD(framesPastPeerLimit), "mutual_frames_past_peer_limit_total", "",
     "Frames from new peers while the peer table was full.", false},
    {MUTUAL_FIELD(requestsPastPeerLimit), "mutual_requests_past_peer_limit_total", "",
     "Requests given up at once because every peer channel was busy.", false},
    {MUTUAL_FIELD(allocationFailures), "mutual_allocation_failures_total", "",
     "Frames or requests dropped for want of memory.", false},
    {MUTUAL_FIELD(logLinesLost), "mutual_log_lines_lost_total", "",
     "Log lines that could not be written (disk full, no folder, ...).", false},
    {MUTUAL_FIELD(logLinesOverLimit), "mutual_log_lines_over_limit_total", "",
     "Log lines not written because the day's file reached its set size.", false},
};

#undef MUTUAL_FIELD

constexpr int kFieldCount = static_cast<int>(sizeof kFields / sizeof kFields[0]);

// Plain ASCII ranges, so the answer does not depend on the locale. A digit may follow but not
// start a name.
bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

// name="value"(,name="value")*, the value's backslashes, quotes and line
// feeds escaped.
bool validLabels(const char* labels) {
    // Each turn of the loop takes one pair. A text ending in a comma fails at the next name, and
    // so does an empty text, which is why renderMetrics lets empty labels past without calling
    // this.
    const char* p = labels;
    while (true) {
        if (!isNameStart(*p)) {
            return false;
        }
        while (isNameChar(*p)) {
            ++p;
        }
        // The second character is read only when the first matched, so a text that ends after the
        // name is refused without reading past its end.
        if (*p++ != '=' || *p++ != '"') {
            return false;
        }
        while (*p != '"') {
            // The end of the text here means an unclosed value, and a raw line feed would break
            // the sample's line in two.
            if (*p == '\0' || *p == '\n') {
                return false;
            }
            // The backslash and the character after it are taken as a pair, so an escaped quote
            // does not close the value. A backslash at the very end is refused, which also keeps
            // the walk inside the text.
            if (*p == '\\') {
                ++p;
                if (*p != '\\' && *p != '"' && *p != 'n') {
                    return false;
                }
            }
            ++p;
        }
        ++p;
        if (*p == '\0') {
            return true;
        }
        if (*p++ != ',') {
            return false;
        }
    }
}

// Reads eight bytes at the row's offset whatever the field is declared as, so the table may name
// only 64-bit fields. The copy avoids reading the struct through a pointer of another type.
std::uint64_t valueOf(const MutualCounters& counters, const MetricField& field) {
    std::uint64_t value;
    std::memcpy(&value, reinterpret_cast<const unsigned char*>(&counters) + field.offset, sizeof value);
    return value;
}

// Writes one line. With the row's transport="udp", a source's site="a" and the value 5, the name
// is followed by {transport="udp",site="a"} 5. The braces are left out when both label texts are
// empty. The source's labels go in as they stand, so they must have passed validLabels.
void appendSample(std::string& out, const MetricField& field, const char* sourceLabels, std::uint64_t value) {
    out += field.family;
    const bool own = field.labels[0] != '\0';
    const bool theirs = sourceLabels != nullptr && sourceLabels[0] != '\0';
    if (own || theirs) {
        out += '{';
        out += field.labels;
        if (own && theirs) {
            out += ',';
        }
        if (theirs) {
            out += sourceLabels;
        }
        out += '}';
    }
    out += ' ';
    out += std::to_string(value);
    out += '\n';
}

}  // namespace

// The array is static, so the pointer stays good for the whole run and the caller frees nothing. A
// null count is allowed.
const MetricField* metricFields(int* count) {
    if (count != nullptr) {
        *count = kFieldCount;
    }
    return kFields;
}

// Answers the length of the whole text without its terminator, even when the buffer held less, or
// -1 for bad arguments. A caller can pass a null text to learn the length and then bring a buffer
// one byte larger. A result equal to or above capacity means the text was cut.
int renderMetrics(const MetricsSource* sources, int count, char* text, int capacity) {
    if (count < 0 || (count > 0 && sources == nullptr)) {
        return -1;
    }
    // Every source is checked before any text is made, so a bad one leaves the caller's buffer
    // untouched.
    for (int s = 0; s < count; ++s) {
        if (sources[s].counters == nullptr ||
            (sources[s].labels != nullptr && sources[s].labels[0] != '\0' && !validLabels(sources[s].labels))) {
            return -1;
        }
    }
    std::string out;
    // The Prometheus format wants the samples of a family together under one heading, so the
    // families form the outer loop and the sources the inner one. With no sources the headings are
    // still written, without samples.
    for (int i = 0; i < kFieldCount; ++i) {
        const MetricField& head = kFields[i];
        if (head.help == nullptr) {
            continue;  // written with its family's first field
        }
        out += "# HELP ";
        out += head.family;
        out += ' ';
        out += head.help;
        out += "\n# TYPE ";
        out += head.family;
        out += head.gauge ? " gauge\n" : " counter\n";
        for (int s = 0; s < count; ++s) {
            // Two sources and the two rows of mutual_frames_received_total give four samples: both
            // rows of the first source, then both of the second. Starting at the head is enough,
            // since no row of its family stands before it.
            for (int j = i; j < kFieldCount; ++j) {
                if (std::strcmp(kFields[j].family, head.family) == 0) {
                    appendSample(out, kFields[j], sources[s].labels, valueOf(*sources[s].counters, kFields[j]));
                }
            }
        }
    }
    if (text != nullptr && capacity > 0) {
        // One byte is kept for the terminator. With a capacity of 10, a text of 9 fits whole and
        // one of 25 is cut to 9, perhaps in the middle of a line. A capacity of 1 leaves just the
        // terminator.
        const std::size_t copied = out.size() < static_cast<std::size_t>(capacity) ? out.size() : static_cast<std::size_t>(capacity) - 1;
        std::memcpy(text, out.data(), copied);
        text[copied] = '\0';
    }
    return static_cast<int>(out.size());
}

}  // namespace mutual

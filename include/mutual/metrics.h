// An exchange object's counters (mutual/counters.h) in the Prometheus text
// exposition format (version 0.0.4), for an application that serves
// /metrics from its own HTTP server:
//
//   MutualCounters counters = kiv.getCounters();
//   std::string body = mutual::metricsText(counters, "engine=\"doors\"");
//   // serve body as "text/plain; version=0.0.4; charset=utf-8"
//
// Every field becomes one sample, with # HELP and # TYPE once per metric
// family: counters end in _total; the fields read "now" (outcomesWaiting,
// packetsOut, deliveriesAwaitingCommit) and the high-water mark deepestQueue
// are gauges. Fields that count the same thing on the two transports are one
// family with a label transport="udp" or "serial"; the drops and the refused
// sends carry reason="...".
#pragma once

#include <string>

#include "mutual/counters.h"
#include "mutual/export.h"

namespace mutual {

// One exchange object's counters and the labels that tell its samples apart
// from another's: label pairs as the format writes them, without braces
// (engine="doors",site="2"), or null or "" for none.
struct MetricsSource {
    const MutualCounters* counters;
    const char* labels;
};

// Writes the families of count sources into text, each family once with the
// samples of every source, cut to fit capacity bytes and terminated when
// capacity > 0. Answers the length of the whole text, as snprintf does (text
// may be null when capacity is 0), or -1 when a source has no counters or
// labels that are not name="value" pairs with \\, \" and \n escaped.
MUTUAL_API int renderMetrics(const MetricsSource* sources, int count, char* text, int capacity);

// The text of one exchange object's counters; "" when labels are not valid.
inline std::string metricsText(const MutualCounters& counters, const std::string& labels = std::string()) {
    const MetricsSource source{&counters, labels.c_str()};
    const int length = renderMetrics(&source, 1, nullptr, 0);
    if (length <= 0) {
        return std::string();
    }
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    renderMetrics(&source, 1, &text[0], length + 1);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

}  // namespace mutual

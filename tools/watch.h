// What an operator watches a running subcommand with: --pcap FILE, a capture
// of every frame in and out, and --metrics HOST:PORT, the counters for
// Prometheus.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "CLI/CLI.hpp"
#include "metrics_server.h"
#include "pcap_writer.h"
#include "printer.h"

namespace cli {

struct WatchOptions {
    std::string pcap;
    std::string metrics;
};

// The HOST:PORT of --metrics: HOST an IPv4 address or localhost
// (127.0.0.1), PORT 0 for a free one. Throws UsageError for anything else.
struct MetricsAddress {
    std::string host;
    std::uint16_t port = 0;
};
MetricsAddress parseMetricsAddress(const std::string& text);

// --pcap FILE and --metrics HOST:PORT (checked as the options are read).
void addWatchOptions(CLI::App& command, WatchOptions& options);

// The capture of --pcap, or null without it; says where it goes. Throws
// UsageError when the file cannot be made.
std::unique_ptr<PcapWriter> openCapture(const WatchOptions& options, Printer& printer);
// The endpoint of --metrics, or null without it; says its URL. Throws
// UsageError when the address is bad or cannot be bound.
std::unique_ptr<MetricsServer> serveMetrics(const WatchOptions& options, Printer& printer,
                                            MetricsServer::Render render);
// "; 12 packets in capture.pcap", or "" without a capture; a write that
// failed is said instead.
std::string captureSummary(const PcapWriter* capture, const WatchOptions& options);

// A family of one sample, for the metrics a subcommand adds to the
// library's: "# HELP name help\n# TYPE name type\nname value\n".
std::string metricFamily(const std::string& name, const std::string& type, const std::string& help,
                         unsigned long long value);

}  // namespace cli

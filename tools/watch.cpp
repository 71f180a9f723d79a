#include "watch.h"

namespace cli {

void addWatchOptions(CLI::App& command, WatchOptions& options) {
    command.add_option("--pcap", options.pcap,
                       "Write every frame in and out to this capture file (pcap) for Wireshark or tshark");
    command.add_option("--metrics", options.metrics,
                       "Serve the counters for Prometheus at http://HOST:PORT/metrics, e.g. 127.0.0.1:9464 (port 0 "
                       "picks a free one)");
}

std::unique_ptr<PcapWriter> openCapture(const WatchOptions& options, Printer& printer) {
    if (options.pcap.empty()) {
        return nullptr;
    }
    auto capture = std::make_unique<PcapWriter>(options.pcap);
    printer.info("capturing every frame in and out to " + options.pcap);
    return capture;
}

std::unique_ptr<MetricsServer> serveMetrics(const WatchOptions& options, Printer& printer,
                                            MetricsServer::Render render) {
    if (options.metrics.empty()) {
        return nullptr;
    }
    auto server = std::make_unique<MetricsServer>(options.metrics, std::move(render));
    printer.info("metrics on " + server->url());
    return server;
}

std::string captureSummary(const PcapWriter* capture, const WatchOptions& options) {
    if (capture == nullptr) {
        return "";
    }
    const std::string failure = capture->failure();
    if (!failure.empty()) {
        return "; " + failure;
    }
    const int packets = capture->packets();
    return "; " + std::to_string(packets) + (packets == 1 ? " packet in " : " packets in ") + options.pcap;
}

std::string metricFamily(const std::string& name, const std::string& type, const std::string& help,
                         unsigned long long value) {
    return "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + name + " " +
           std::to_string(value) + "\n";
}

}  // namespace cli

// /metrics over HTTP for Prometheus, served by civetweb on threads of its
// own: each GET asks render for the text (the Prometheus text format,
// version 0.0.4). Every other path answers 404.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct mg_connection;
struct mg_context;

namespace cli {

class MetricsServer {
public:
    using Render = std::function<std::string()>;

    // address: HOST:PORT, HOST an IPv4 address or "localhost", PORT 0 for a
    // free one. Throws UsageError when the address is malformed or cannot be
    // bound. render is called on the server's threads.
    MetricsServer(const std::string& address, Render render);
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // "http://127.0.0.1:9464/metrics", with the port that was bound.
    std::string url() const;

private:
    static int onRequest(mg_connection* connection, void* self);

    Render render;
    std::string host;
    std::uint16_t port = 0;
    mg_context* context = nullptr;
};

}  // namespace cli

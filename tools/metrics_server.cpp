/*
 * Serves the text made by a render callback over HTTP, using an embedded civetweb server that runs
 * from construction to destruction. Each accepted request calls render on one of two worker
 * threads, so it must tolerate running beside itself and the rest of the program.
 */
#include "metrics_server.h"

#include <civetweb.h>

#include <cstring>

#include "usage_error.h"
#include "watch.h"

namespace cli {

namespace {

constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace

MetricsServer::MetricsServer(const std::string& address, Render renderText) : render(std::move(renderText)) {
    // Parsed before the library is initialised, so an exception here leaves nothing to undo.
    const MetricsAddress parsed = parseMetricsAddress(address);
    host = parsed.host;
    mg_init_library(0);
    const std::string listening = host + ":" + std::to_string(parsed.port);
    const char* options[] = {"listening_ports", listening.c_str(), "num_threads", "2", "request_timeout_ms", "10000",
                             nullptr};
    mg_callbacks callbacks{};
    context = mg_start(&callbacks, nullptr, options);
    if (context == nullptr) {
        // The destructor does not run when the constructor throws, so the initialisation is undone
        // here.
        mg_exit_library();
        throw UsageError("cannot serve --metrics on " + address + ": the address cannot be bound (in use, or not this "
                         "host's)");
    }
    mg_server_port ports[4];
    const int count = mg_get_server_ports(context, 4, ports);
    // Reads back the port actually bound, so that url() is right even if port 0 was asked for.
    port = count > 0 ? static_cast<std::uint16_t>(ports[0].port) : parsed.port;
    // The $ ends the match, so "/metrics/x" does not reach the handler.
    mg_set_request_handler(context, "/metrics$", &MetricsServer::onRequest, this);
}

MetricsServer::~MetricsServer() {
    // Waits for the worker threads to end, so no request can still use this object afterwards.
    mg_stop(context);
    mg_exit_library();
}

std::string MetricsServer::url() const { return "http://" + host + ":" + std::to_string(port) + "/metrics"; }

int MetricsServer::onRequest(mg_connection* connection, void* self) {
    const mg_request_info* request = mg_get_request_info(connection);
    const bool head = std::strcmp(request->request_method, "HEAD") == 0;
    if (!head && std::strcmp(request->request_method, "GET") != 0) {
        mg_send_http_error(connection, 405, "%s", "only GET and HEAD\n");
        return 405;
    }
    // Rendered for HEAD as well, because its Content-Length has to be that of the body a GET would
    // get.
    const std::string body = static_cast<MetricsServer*>(self)->render();
    mg_send_http_ok(connection, kContentType, static_cast<long long>(body.size()));
    if (!head) {
        mg_write(connection, body.data(), body.size());
    }
    return 200;
}

}  // namespace cli

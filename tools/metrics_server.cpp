#include "metrics_server.h"

#include <civetweb.h>

#include <cstring>

#include "usage_error.h"

namespace cli {

namespace {

constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

struct Address {
    std::string host;
    std::uint16_t port = 0;
};

bool isDottedQuad(const std::string& text) {
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(part) > 255) {
            return false;
        }
        ++parts;
        if (dot == std::string::npos) {
            return parts == 4;
        }
        start = dot + 1;
    }
}

Address parseAddress(const std::string& text) {
    const std::string problem = "bad --metrics '" + text + "': expected HOST:PORT, e.g. 127.0.0.1:9464 (port 0 picks one)";
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        throw UsageError(problem);
    }
    Address address;
    address.host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    if (address.host == "localhost") {
        address.host = "127.0.0.1";
    }
    if (!isDottedQuad(address.host) || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
        throw UsageError(problem);
    }
    address.port = static_cast<std::uint16_t>(std::stoi(port));
    return address;
}

}  // namespace

MetricsServer::MetricsServer(const std::string& text, Render renderText) : render(std::move(renderText)) {
    const Address address = parseAddress(text);
    host = address.host;
    mg_init_library(0);
    const std::string listening = host + ":" + std::to_string(address.port);
    const char* options[] = {"listening_ports", listening.c_str(), "num_threads", "2", "request_timeout_ms", "10000",
                             nullptr};
    mg_callbacks callbacks{};
    context = mg_start(&callbacks, nullptr, options);
    if (context == nullptr) {
        mg_exit_library();
        throw UsageError("cannot serve --metrics on " + text + ": the address cannot be bound (in use, or not this "
                         "host's)");
    }
    mg_server_port ports[4];
    const int count = mg_get_server_ports(context, 4, ports);
    port = count > 0 ? static_cast<std::uint16_t>(ports[0].port) : address.port;
    mg_set_request_handler(context, "/metrics$", &MetricsServer::onRequest, this);
}

MetricsServer::~MetricsServer() {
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
    const std::string body = static_cast<MetricsServer*>(self)->render();
    mg_send_http_ok(connection, kContentType, static_cast<long long>(body.size()));
    if (!head) {
        mg_write(connection, body.data(), body.size());
    }
    return 200;
}

}  // namespace cli

// A build without civetweb (the Windows cross-build): --metrics says so.
#include "metrics_server.h"
#include "usage_error.h"

namespace cli {

MetricsServer::MetricsServer(const std::string& address, Render) {
    throw UsageError("cannot serve metrics on " + address + ": this build of mutual has no HTTP server (civetweb)");
}
MetricsServer::~MetricsServer() = default;
std::string MetricsServer::url() const { return ""; }
int MetricsServer::onRequest(mg_connection*, void*) { return 0; }

}  // namespace cli

#include "broker.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "kit/udp_peer.h"

namespace clitest {

namespace {

constexpr int kTries = 5;

// Debian puts the broker in /usr/sbin, which a user's PATH may lack.
std::string brokerProgram() {
    return std::ifstream("/usr/sbin/mosquitto").good() ? "/usr/sbin/mosquitto" : "mosquitto";
}

}  // namespace

Broker::Broker(const std::string& passwordFile) {
    static int made = 0;
    config = "mosquitto-" + std::to_string(++made) + ".conf";
    // A UDP port that is free is very likely free for TCP too; start()
    // takes another one when the broker cannot listen there.
    listenPort = mutual::test::freeUdpPort();
    std::ofstream file(config + ".rest");
    file << (passwordFile.empty() ? "allow_anonymous true\n"
                                  : "allow_anonymous false\npassword_file " + passwordFile + "\n")
         << "persistence true\npersistence_location ./\npersistence_file mosquitto-" << made << ".db\n"
         << "log_dest stderr\n"
         // What README's bridge section asks of a broker for a large site:
         // a queue per client that holds a burst, more QoS 1 messages in
         // flight than 20, and no Nagle delay.
         << "max_queued_messages 200000\nmax_inflight_messages 1000\nset_tcp_nodelay true\n";
    // Started by root, the broker would become user mosquitto and could not
    // read the test's folder.
    if (geteuid() == 0) {
        file << "user root\n";
    }
}

bool Broker::start() {
    for (int attempt = 0; attempt < kTries; ++attempt) {
        {
            std::ifstream rest(config + ".rest");
            std::ofstream file(config);
            file << "listener " << listenPort << " 127.0.0.1\n" << rest.rdbuf();
        }
        process = std::make_unique<Background>(brokerProgram(), std::vector<std::string>{"-c", config});
        // The listen line comes before the bind; "running" only once every
        // listener is open (on a port taken meanwhile it says "Error:" and ends).
        if (process->waitForOutput("Opening ipv4 listen socket on port " + std::to_string(listenPort), 10000) &&
            process->waitForOutput(" running", 10000)) {
            return true;
        }
        lastOutput = process->output();
        process->stop(SIGTERM);
        listenPort = mutual::test::freeUdpPort();
    }
    return false;
}

void Broker::stop() {
    if (process) {
        process->stop(SIGTERM);
        process.reset();
    }
}

}  // namespace clitest

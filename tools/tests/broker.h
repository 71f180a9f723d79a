// A real Mosquitto broker for the bridge's tests, on a free loopback port,
// with its configuration and persistence file in the working directory, so
// that it can be stopped and started again on the same port and keep the
// sessions of subscribers that asked for one.
#pragma once

#include <memory>
#include <string>

#include "tool_process.h"

namespace clitest {

class Broker {
public:
    // passwordFile: a mosquitto_passwd file; "" lets anyone in.
    explicit Broker(const std::string& passwordFile = "");
    // Starts it and waits until it listens; false when it did not.
    bool start();
    // SIGTERM, and the wait for its end (it saves its sessions).
    void stop();
    int port() const { return listenPort; }
    // What the broker said when it last failed to start.
    const std::string& failure() const { return lastOutput; }
    std::string address() const { return "127.0.0.1:" + std::to_string(listenPort); }

private:
    std::string config;
    std::string lastOutput;
    int listenPort = -1;
    std::unique_ptr<Background> process;
};

}  // namespace clitest

// One exchange engine under test with its application window, its log
// folder and its UDP port: a host or a device of an end-to-end scenario.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "kit/delivery_window.h"
#include "kit/frames.h"
#include "kit/log_lines.h"
#include "kit/udp_peer.h"

namespace mutual::test {

template <class Engine>
class Station {
public:
    // Makes the log folder (the library never does) and points the engine's
    // log at it. The working directory must be a test's temporary folder.
    template <class... Args>
    Station(std::string logFolder, UINT message, Args&&... args)
        : engine(std::forward<Args>(args)...),
          window(message, [this](CPacket* packet) { engine.recoverPacket(packet); }),
          folder(std::move(logFolder)) {
        std::filesystem::create_directory(folder);
        engine.setLogFolder(folder.c_str());
    }

    bool start() { return engine.start(window.handle(), window.message()); }
    // Opens UDP on a port that was free a moment ago; on another one if the
    // system gave that port to another socket in between (tests run side by
    // side). Such a failed opening leaves its line in the log.
    bool openUdp() {
        for (int attempt = 0; attempt < 3; ++attempt) {
            port = freeUdpPort();
            if (engine.openUdp(port)) {
                return true;
            }
        }
        return false;
    }
    // Closes the engine, waits for its thread to end, then takes and gives
    // back whatever was delivered.
    void stop() {
        engine.close();
        engine.waitThread();
        window.drain();
    }

    std::uint16_t networkPort() const { return frames::networkPort(port); }
    // The log's lines without the opening headers.
    std::vector<std::string> logLines() const {
        std::vector<std::string> lines;
        for (auto& text : logTexts(folder)) {
            if (text.rfind("-----", 0) != 0) {
                lines.push_back(std::move(text));
            }
        }
        return lines;
    }
    std::size_t headers() const { return linesStartingWith(logTexts(folder), "-----").size(); }

    Engine engine;
    DeliveryWindow window;
    std::string folder;
    std::uint16_t port = 0;  // host byte order
};

}  // namespace mutual::test

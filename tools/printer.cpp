#include "printer.h"

#include "clock.h"

namespace cli {

void Printer::line(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock);
    out << text << std::endl;
}

void Printer::frame(const std::string& who, bool incoming, const std::string& peer, const FrameProtocol& protocol,
                    const std::uint8_t* data, int length, const std::string& note) {
    std::string text = timeOfDay() + " ";
    if (!who.empty()) {
        text += who + " ";
    }
    text += incoming ? "from " : "  to ";
    text += peer;
    text += std::string(peer.size() < 21 ? 21 - peer.size() : 0, ' ');
    text += "  " + protocol.fields(incoming, data, length);
    if (!note.empty()) {
        text += " (" + note + ")";
    }
    text += " | " + hexText(data, length);
    line(text);
}

}  // namespace cli

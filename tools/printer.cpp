/*
 * Turns events into lines and writes them to one of two streams. event() filters by verbosity,
 * takes the time stamp and builds the line as text or JSON, while info(), notice() and line() pass
 * their text on as it is. All four hold the lock around write(), which appends the newline,
 * flushes and remembers when out has failed.
 */
#include "printer.h"

#include "clock.h"

namespace cli {

namespace {

constexpr std::size_t kPeerWidth = 21;
constexpr std::size_t kWhoWidth = 6;  // "device"

}  // namespace

Printer::Printer(std::ostream& out, std::ostream& err, OutputStyle style)
    : out(out), err(err), outputStyle(style) {}

void Printer::event(const Event& event) {
    if (event.level > outputStyle.verbosity || closed()) {
        return;
    }
    // The stamp is taken under the lock, so that stamps are taken in the order in which the lines
    // appear.
    std::lock_guard<std::mutex> guard(lock);
    const Stamp stamp = stampNow(outputStyle.utc);
    write(out, outputStyle.json ? json::line(jsonOf(event, stamp)) : textOf(event, stamp));
}

void Printer::info(const std::string& text) {
    if (outputStyle.verbosity < kEventLevel) {
        return;
    }
    std::lock_guard<std::mutex> guard(lock);
    write(err, text);
}

void Printer::notice(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock);
    write(err, text);
}

void Printer::line(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock);
    write(outputStyle.json ? err : out, text);
}

void Printer::write(std::ostream& stream, const std::string& text) {
    if (&stream == &out && closed()) {
        return;
    }
    stream << text << '\n';
    stream.flush();
    // Checked after the flush, since a buffered stream may notice a lost reader only then. The
    // flag is never reset, so later output to out is skipped.
    if (&stream == &out && !stream) {
        outputClosed = true;
    }
}

std::string Printer::textOf(const Event& event, const Stamp& stamp) const {
    std::string text = stamp.text + " ";
    if (!event.who.empty()) {
        // Pads to the width of "device": "host" gets 2 spaces and then the separator, so that what
        // follows lines up.
        text += event.who + std::string(event.who.size() < kWhoWidth ? kWhoWidth - event.who.size() : 0, ' ') + " ";
    }
    const int length = static_cast<int>(event.bytes.size());
    if (!event.text.empty()) {
        text += event.text;
    } else if (event.protocol != nullptr) {
        text += event.incoming ? "from " : "  to ";
        text += event.place.peer;
        text += std::string(event.place.peer.size() < kPeerWidth ? kPeerWidth - event.place.peer.size() : 0, ' ');
        text += "  " + event.protocol->fields(event.incoming, event.bytes.data(), length);
    }
    if (!event.note.empty()) {
        text += " (" + event.note + ")";
    }
    const bool showBytes = !event.bytes.empty() && (!event.bytesOnlyVerbose || outputStyle.verbosity >= 2);
    if (showBytes) {
        text += " | " + hexText(event.bytes.data(), length);
    }
    return text;
}

// text and note are not read here, so what they say reaches the JSON only if the caller also puts
// it in extra.
json::Object Printer::jsonOf(const Event& event, const Stamp& stamp) const {
    json::Object object;
    if (event.protocol != nullptr) {
        object = json::frameEvent(event.kind, stamp.iso, event.incoming, event.place, *event.protocol, event.bytes,
                                  event.decoded);
    } else {
        object["time"] = stamp.iso;
        object["event"] = event.kind;
    }
    if (!event.who.empty()) {
        object["who"] = event.who;
    }
    object.update(event.extra);
    return object;
}

}  // namespace cli

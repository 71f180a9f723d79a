// The tool's output: one line per event, as text or as JSON Lines; banners
// and summaries on stderr, events on stdout. Whole lines, one writer at a
// time, flushed at once so that a pipe sees every line as it happens. A
// stdout that can no longer be written (the reader of a pipe has gone) is
// noticed, and the subcommand then ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>

#include "clock.h"
#include "frame_protocol.h"
#include "json_events.h"

namespace cli {

struct OutputStyle {
    bool json = false;   // JSON Lines instead of text
    int verbosity = 1;   // 0 (-q): outcomes only; 1; 2 (-v): dropped bytes too
    bool utc = false;    // time stamps in UTC
};

// What events show at: outcomes always, the rest from verbosity 1.
constexpr int kOutcomeLevel = 0;
constexpr int kEventLevel = 1;

struct Event {
    std::string kind;  // the JSON "event": "sent", "resent", "received", ...
    std::string who;   // the side in the demo ("host", "device"), or ""
    int level = kEventLevel;

    // The frame the event is about, if any.
    const FrameProtocol* protocol = nullptr;
    bool incoming = false;
    json::Place place;
    Frame bytes;
    bool decoded = true;  // false for bytes that are no frame

    // Text: a line of its own words instead of the frame's fields, and a
    // note in parentheses after the fields. The bytes follow after " | "
    // (for dropped input only with -v).
    std::string text;
    std::string note;
    bool bytesOnlyVerbose = false;

    json::Object extra = json::Object::object();  // further JSON fields
};

class Printer {
public:
    Printer(std::ostream& out, std::ostream& err, OutputStyle style = {});

    void event(const Event& event);
    // A banner or summary for people: stderr, not with -q.
    void info(const std::string& text);
    // What must be said whatever -q says (an interruption): stderr.
    void notice(const std::string& text);
    // A line of text on stdout (the demo's steps); on stderr with --json, so
    // that stdout holds JSON only.
    void line(const std::string& text);
    // stdout could not be written: its reader has gone.
    bool closed() const { return outputClosed.load(); }
    const OutputStyle& style() const { return outputStyle; }

private:
    std::string textOf(const Event& event, const Stamp& stamp) const;
    json::Object jsonOf(const Event& event, const Stamp& stamp) const;
    void write(std::ostream& stream, const std::string& text);

    std::mutex lock;
    std::ostream& out;
    std::ostream& err;
    OutputStyle outputStyle;
    std::atomic<bool> outputClosed{false};
};

}  // namespace cli

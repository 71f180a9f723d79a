#include "hex_frame.h"

#include <fstream>

#include "usage_error.h"

namespace cli {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The text as the user typed it, shortened so that the message stays one line.
std::string quoted(const std::string& text) {
    const std::size_t limit = 40;
    return "'" + (text.size() > limit ? text.substr(0, limit) + "..." : text) + "'";
}

}  // namespace

Frame parseHexFrame(const std::string& text) {
    Frame frame;
    std::size_t i = 0;
    while (i < text.size()) {
        if (isBlank(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && !isBlank(text[end])) {
            ++end;
        }
        const std::string word = text.substr(i, end - i);
        for (char c : word) {
            if (hexDigit(c) < 0) {
                throw UsageError("frame " + quoted(text) + " is not hex: '" + std::string(1, c) + "' in " +
                                 quoted(word));
            }
        }
        if (word.size() % 2 != 0) {
            throw UsageError("frame " + quoted(text) + " is not hex: " + quoted(word) + " has an odd number of digits");
        }
        for (std::size_t d = 0; d < word.size(); d += 2) {
            frame.push_back(static_cast<std::uint8_t>(hexDigit(word[d]) << 4 | hexDigit(word[d + 1])));
        }
        i = end;
    }
    if (frame.empty()) {
        throw UsageError("empty frame: give the bytes in hex, such as '08 00 01 00 00 00 07 00'");
    }
    if (frame.size() > kMaxFrameLength) {
        throw UsageError("frame of " + std::to_string(frame.size()) + " bytes is too long: at most " +
                         std::to_string(kMaxFrameLength) + " bytes can be sent");
    }
    return frame;
}

std::vector<Frame> readFrameFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw UsageError("cannot read frame file " + path);
    }
    return readFrames(in, path);
}

std::vector<Frame> readFrames(std::istream& in, const std::string& name) {
    std::vector<Frame> frames;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        line = line.substr(0, line.find('#'));
        if (line.find_first_not_of(" \t\r") == std::string::npos) {
            continue;
        }
        try {
            frames.push_back(parseHexFrame(line));
        } catch (const UsageError& error) {
            throw UsageError(name + " line " + std::to_string(number) + ": " + error.what());
        }
    }
    if (frames.empty()) {
        throw UsageError("frame file " + name + " holds no frame");
    }
    return frames;
}

std::string hexText(const std::uint8_t* data, int length) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (int i = 0; i < length; ++i) {
        if (i > 0) {
            text += ' ';
        }
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0x0F];
    }
    return text;
}

}  // namespace cli

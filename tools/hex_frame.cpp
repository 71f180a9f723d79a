/*
 * Turns hexadecimal text into frames and bytes back into text. readFrameFile() opens the file and
 * hands the stream to readFrames(), which cuts comments and passes each remaining line to
 * parseHexFrame(), so the hex checks and the length limit sit in one place. A bad line ends the
 * whole read with UsageError, so a caller gets the frames of the complete file or none.
 */
#include "hex_frame.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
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

// Bytes that are not printable ASCII as \xNN, so that binary input reaches
// the terminal as text.
std::string printable(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Plain char may be signed, and a byte such as E9 would then be negative and print as more
        // than two digits.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            out += c;
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            out += escaped;
        }
    }
    return out;
}

// The text as the user typed it, shortened so that the message stays one line.
std::string quoted(const std::string& text) {
    // Counted before escaping: 40 unprintable bytes still grow to 160 characters.
    const std::size_t limit = 40;
    return "'" + printable(text.size() > limit ? text.substr(0, limit) : text) + (text.size() > limit ? "..." : "") +
           "'";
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
                throw UsageError("frame " + quoted(text) + " is not hex: '" + printable(std::string(1, c)) +
                                 "' in " + quoted(word));
            }
        }
        // Counted for each word, not for the whole text, so '0 8' is refused rather than joined to
        // 08, while '0800' gives two bytes.
        if (word.size() % 2 != 0) {
            throw UsageError("frame " + quoted(text) + " is not hex: " + quoted(word) + " has an odd number of digits");
        }
        for (std::size_t d = 0; d < word.size(); d += 2) {
            // The first digit is the high half: '1A' gives 1 << 4 | 10, which is 26.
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
    std::error_code error;
    const std::filesystem::path file = std::filesystem::u8path(path);  // UTF-16 on Windows
    // Tested first because some systems open a folder as a stream without complaint, and the
    // trouble would then show up later as a file with no frames.
    if (std::filesystem::is_directory(file, error)) {
        throw UsageError("cannot read frame file " + path + ": it is a folder, not a file of frames");
    }
    // Cleared so that a value left by an earlier call is not reported as the reason for this one.
    errno = 0;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw UsageError("cannot read frame file " + path + ": " +
                         (errno != 0 ? std::strerror(errno) : "it cannot be opened"));
    }
    return readFrames(in, path);
}

std::vector<Frame> readFrames(std::istream& in, const std::string& name) {
    std::vector<Frame> frames;
    std::string line;
    // The number counts skipped lines too, so that an error points to the line as an editor shows
    // it.
    for (int number = 1; std::getline(in, line); ++number) {
        // Without a '#', find() gives npos and substr() keeps the whole line.
        line = line.substr(0, line.find('#'));
        // The carriage return is in the set because the file is read in binary mode, where a blank
        // CRLF line still holds one.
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

// Frames written as hexadecimal text: "08 00 01 00 00 00 07 10" or
// "0800010000000710", one frame per line in a file.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace cli {

using Frame = std::vector<std::uint8_t>;

// The library sends nothing of this length or longer.
constexpr std::size_t kMaxFrameLength = 1023;

// Pairs of hex digits, optionally separated by blanks. Throws UsageError when
// the text is empty, not hex, or 1024 bytes or longer.
Frame parseHexFrame(const std::string& text);
// One frame per line; a '#' anywhere starts a comment that runs to the end
// of the line, and lines left blank are skipped. Throws UsageError naming
// the file (or name) and line.
std::vector<Frame> readFrameFile(const std::string& path);
std::vector<Frame> readFrames(std::istream& in, const std::string& name);

// " 01 AB" without the leading space: "01 AB".
std::string hexText(const std::uint8_t* data, int length);

}  // namespace cli

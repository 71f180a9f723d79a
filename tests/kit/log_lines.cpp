/*
 * Reads a folder's log files back as plain text lines for comparison. Files are sorted by path,
 * decoded as a whole, split at CRLF and stripped of their time stamps; the prefix filter then
 * works on such lists.
 */
#include "kit/log_lines.h"

#include <algorithm>
#include <filesystem>

#include "kit/gbk.h"
#include "kit/temp_dir.h"

namespace mutual::test {

namespace {

// "2024-03-03 12:34:56 " as the log stamps its lines.
bool hasStamp(const std::string& line) {
    static const std::string pattern = "dddd-dd-dd dd:dd:dd ";
    if (line.size() < pattern.size()) {
        return false;
    }
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        // A d in the pattern stands for one digit; other characters must match exactly.
        if (pattern[i] == 'd' ? !digit : line[i] != pattern[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::vector<std::string> logTexts(const std::string& folder) {
    std::vector<std::filesystem::path> files;
    // A folder that cannot be opened sets this instead of throwing, and the result is empty.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.path().extension() == ".log") {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> texts;
    for (const auto& file : files) {
        const std::string content = gbkToUtf8(readFile(file));
        std::size_t start = 0;
        while (start < content.size()) {
            std::size_t end = content.find("\r\n", start);
            if (end == std::string::npos) {
                end = content.size();
            }
            std::string line = content.substr(start, end - start);
            // Steps over the CRLF; after an unterminated last line this passes the end and stops
            // the loop.
            start = end + 2;
            if (line.empty()) {
                continue;
            }
            // The stamp is 20 characters, its trailing space included.
            texts.push_back(hasStamp(line) ? line.substr(20) : line);
        }
    }
    return texts;
}

std::vector<std::string> linesStartingWith(const std::vector<std::string>& texts, const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& text : texts) {
        if (text.compare(0, prefix.size(), prefix) == 0) {
            found.push_back(text);
        }
    }
    return found;
}

}  // namespace mutual::test

// The lines of the daily log files in one folder, decoded from code page 936
// to UTF-8, for comparing with readable literals.
#pragma once

#include <string>
#include <vector>

namespace mutual::test {

// Every non-empty line of every log file in folder, oldest file first, with
// the "YYYY-MM-DD HH:MM:SS " stamp taken off the lines that carry one. The
// header of an opening ("-----日志开始 ... -----") stays as it is.
std::vector<std::string> logTexts(const std::string& folder);

// The lines of texts that begin with prefix, in order.
std::vector<std::string> linesStartingWith(const std::vector<std::string>& texts, const std::string& prefix);

}  // namespace mutual::test

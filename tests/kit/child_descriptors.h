// What a child process inherits: the test forks, and the child execs a
// program that lists its own open descriptors. POSIX only: on Windows both
// answer nothing.
#pragma once

#include <map>
#include <string>

namespace mutual::test {

// The open descriptors of a child process just after exec, number to what
// it names ("socket:[123]", "/dev/pts/4", ...), without the two of the
// listing itself (its output, a pipe to this process, and the folder it
// reads). Empty when the child could not be run.
std::map<int, std::string> descriptorsOfAChild();

// The open descriptors of this process, number to what each names.
std::map<int, std::string> descriptorsOfThisProcess();

}  // namespace mutual::test

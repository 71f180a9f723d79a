// What the tool needs of the operating system beyond the library: the
// console, interrupts and text conversion. os_<platform>.cpp are the only
// files of the tool that name the operating system; sockets, serial lines and
// clocks come from the library's platform layer.
#pragma once

#include <string>

namespace cli::os {

// Lets the console show UTF-8 text.
void prepareConsole();

// From now on SIGINT and SIGTERM (Ctrl+C) only set a flag.
void catchInterrupts();
bool interrupted();

// Code page 936 (GBK) to UTF-8; a byte that is not GBK becomes U+FFFD.
std::string gbkToUtf8(const std::string& gbk);

}  // namespace cli::os

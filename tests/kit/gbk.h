// Conversions between code page 936 (GBK) and UTF-8, for comparing what the
// library writes with readable literals.
#pragma once

#include <string>

namespace mutual::test {

// Bytes that cannot be converted come out as U+FFFD, one per byte.
std::string gbkToUtf8(const std::string& gbk);
std::string utf8ToGbk(const std::string& utf8);

}  // namespace mutual::test

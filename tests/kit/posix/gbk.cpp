// The code-page conversions of kit/gbk.h through iconv (Windows has none:
// win32/gbk.cpp converts there).
#include "kit/gbk.h"

#include <iconv.h>

#include <cerrno>
#include <stdexcept>

namespace mutual::test {

namespace {

std::string convert(const std::string& input, const char* to, const char* from, const char* replacement) {
    iconv_t converter = iconv_open(to, from);
    if (converter == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv cannot convert these code pages");
    std::string output;
    char buffer[256];
    char* in = const_cast<char*>(input.data());
    size_t inLeft = input.size();
    while (inLeft > 0) {
        char* out = buffer;
        size_t outLeft = sizeof buffer;
        size_t result = iconv(converter, &in, &inLeft, &out, &outLeft);
        output.append(buffer, out);
        if (result == static_cast<size_t>(-1) && errno != E2BIG) {
            // An invalid or cut-off sequence: mark it and go on after its first byte.
            output += replacement;
            ++in;
            --inLeft;
        }
    }
    iconv_close(converter);
    return output;
}

}  // namespace

std::string gbkToUtf8(const std::string& gbk) { return convert(gbk, "UTF-8", "GBK", "\xEF\xBF\xBD"); }

std::string utf8ToGbk(const std::string& utf8) { return convert(utf8, "GBK", "UTF-8", "?"); }

}  // namespace mutual::test

// The code-page conversions of kit/gbk.h on Windows, through the system's
// code page 936 tables (Windows has no iconv).
#include "kit/gbk.h"

#include <windows.h>

namespace mutual::test {

namespace {

constexpr UINT kGbk = 936;

std::string wideToMultiByte(const std::wstring& wide, UINT codePage) {
    if (wide.empty()) return std::string();
    const int size = static_cast<int>(wide.size());
    int length = WideCharToMultiByte(codePage, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(codePage, 0, wide.data(), size, out.data(), length, nullptr, nullptr);
    return out;
}

std::wstring multiByteToWide(const char* bytes, int count, UINT codePage, DWORD flags) {
    int length = MultiByteToWideChar(codePage, flags, bytes, count, nullptr, 0);
    if (length <= 0) return std::wstring();
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(codePage, flags, bytes, count, out.data(), length);
    return out;
}

}  // namespace

// Byte by byte as iconv's GBK reads it: ASCII as it is, a lead byte 0x81 to
// 0xFE with its trail byte as one character, anything else as U+FFFD.
std::string gbkToUtf8(const std::string& gbk) {
    std::wstring wide;
    std::size_t i = 0;
    while (i < gbk.size()) {
        const auto lead = static_cast<unsigned char>(gbk[i]);
        if (lead < 0x80) {
            wide += static_cast<wchar_t>(lead);
            ++i;
            continue;
        }
        std::wstring pair;
        if (lead >= 0x81 && lead <= 0xFE && i + 1 < gbk.size()) {
            pair = multiByteToWide(gbk.data() + i, 2, kGbk, MB_ERR_INVALID_CHARS);
        }
        if (pair.size() == 1) {
            wide += pair;
            i += 2;
        } else {
            wide += L'\xFFFD';
            ++i;
        }
    }
    return wideToMultiByte(wide, CP_UTF8);
}

std::string utf8ToGbk(const std::string& utf8) {
    if (utf8.empty()) return std::string();
    return wideToMultiByte(multiByteToWide(utf8.data(), static_cast<int>(utf8.size()), CP_UTF8, 0), kGbk);
}

}  // namespace mutual::test

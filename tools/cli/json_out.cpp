#include "json_out.h"

#include <cstdint>

namespace tavrin::cli {

namespace {

// A byte that is no valid UTF-8 travels through the JSON value as the
// noncharacter U+FFFF followed by its two hex digits; a U+FFFF of the text
// itself as U+FFFF followed by "--". DumpJson turns both back. The library
// writes U+FFFF raw and hex digits unchanged, so the marks survive the dump.
constexpr std::string_view kMark = "\xEF\xBF\xBF";
constexpr std::string_view kMarkedMark = "--";

// Length of the valid UTF-8 sequence at the start of sv, 0 when it is none
// (overlong forms, surrogates and code points above U+10FFFF are refused).
std::size_t Utf8SequenceLength(std::string_view sv) {
    const auto b0 = static_cast<unsigned char>(sv[0]);
    std::size_t n;
    std::uint32_t cp;
    if (b0 < 0x80) {
        return 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
        cp = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        cp = b0 & 0x0Fu;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        cp = b0 & 0x07u;
    } else {
        return 0;
    }
    if (sv.size() < n)
        return 0;
    for (std::size_t i = 1; i < n; ++i) {
        const auto b = static_cast<unsigned char>(sv[i]);
        if ((b & 0xC0u) != 0x80u)
            return 0;
        cp = (cp << 6) | (b & 0x3Fu);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

constexpr char kHex[] = "0123456789abcdef";

} // namespace

Json JsonText(std::string_view svText) {
    std::string str;
    str.reserve(svText.size());
    std::size_t i = 0;
    while (i < svText.size()) {
        const std::size_t n = Utf8SequenceLength(svText.substr(i));
        if (n == 0) {
            const auto b = static_cast<unsigned char>(svText[i]);
            str += kMark;
            str += kHex[b >> 4];
            str += kHex[b & 0x0F];
            ++i;
        } else if (svText.substr(i, n) == kMark) {
            str += kMark;
            str += kMarkedMark;
            i += n;
        } else {
            str.append(svText.substr(i, n));
            i += n;
        }
    }
    return Json(std::move(str));
}

std::string DumpJson(const Json& json) {
    const std::string strRaw = json.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::string strOut;
    strOut.reserve(strRaw.size());
    std::size_t i = 0;
    while (i < strRaw.size()) {
        const std::size_t iMark = strRaw.find(kMark, i);
        if (iMark == std::string::npos || iMark + kMark.size() + 2 > strRaw.size()) {
            strOut.append(strRaw, i, std::string::npos);
            break;
        }
        strOut.append(strRaw, i, iMark - i);
        const std::string_view svCode(strRaw.data() + iMark + kMark.size(), 2);
        if (svCode == kMarkedMark) {
            strOut += kMark;
        } else {
            strOut += "\\u00";
            strOut += svCode;
        }
        i = iMark + kMark.size() + 2;
    }
    return strOut;
}

} // namespace tavrin::cli

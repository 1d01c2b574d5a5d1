// Hand-written encoders for the units a directory server sends, kept apart
// from the library's own code so that an encoding fault cannot hide in both.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace tavrin::test {

using Bytes = std::vector<std::uint8_t>;

inline void Le32(Bytes& b, std::size_t nOff, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[nOff + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void Le16(Bytes& b, std::size_t nOff, std::uint16_t v) {
    b[nOff] = static_cast<std::uint8_t>(v);
    b[nOff + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline std::uint32_t Rd32(const Bytes& b, std::size_t nOff) {
    return static_cast<std::uint32_t>(b[nOff]) | static_cast<std::uint32_t>(b[nOff + 1]) << 8 |
           static_cast<std::uint32_t>(b[nOff + 2]) << 16 | static_cast<std::uint32_t>(b[nOff + 3]) << 24;
}
inline void PutText(Bytes& b, std::size_t nOff, const std::string& s) {
    for (std::size_t i = 0; i < s.size(); ++i)
        b[nOff + i] = static_cast<std::uint8_t>(s[i]);
}
inline std::string TextAt(const Bytes& b, std::size_t nOff, std::size_t nMax) {
    std::string s;
    for (std::size_t i = 0; i < nMax && nOff + i < b.size() && b[nOff + i] != 0; ++i)
        s += static_cast<char>(b[nOff + i]);
    return s;
}

// A command frame around a body.
inline Bytes Frame(const std::string& strBody, std::uint16_t wSeq = 0) {
    Bytes b(20 + strBody.size(), 0);
    b[0] = 0xF1;
    b[1] = 0xF5;
    b[2] = 0xEA;
    b[3] = 0xF5;
    Le16(b, 4, wSeq);
    Le16(b, 6, static_cast<std::uint16_t>(20 + strBody.size()));
    Le16(b, 18, static_cast<std::uint16_t>(strBody.size()));
    PutText(b, 20, strBody);
    return b;
}

// A text reply: fields joined by tabs, then the terminator.
inline std::string ReplyText(std::initializer_list<std::string> fields, bool bTerminate = true) {
    std::string s;
    bool bFirst = true;
    for (const auto& f : fields) {
        if (!bFirst)
            s += '\t';
        s += f;
        bFirst = false;
    }
    if (bTerminate)
        s += "\n\n\n";
    return s;
}
inline Bytes TextReply(std::initializer_list<std::string> fields) {
    return Frame(ReplyText(fields));
}

// A directory record of the given length (at least 176).
inline Bytes Record(std::uint32_t dwCommand, std::int32_t iValue, std::size_t nLength = 176) {
    Bytes b(nLength, 0);
    Le32(b, 0, 225);
    Le32(b, 4, static_cast<std::uint32_t>(nLength));
    Le32(b, 8, dwCommand);
    Le32(b, 12, static_cast<std::uint32_t>(iValue));
    return b;
}

struct DeviceFields {
    std::string strName, strAddress, strId, strTime;
    std::uint32_t dwInfo1 = 0, dwInfo2 = 0, dwInfo3 = 0;
};

// A 252-byte device reply (list entry 307 or query answer 308).
inline Bytes DeviceRecord(std::uint32_t dwCommand, std::int32_t iValue, const DeviceFields& d) {
    Bytes b = Record(dwCommand, iValue, 252);
    PutText(b, 80, d.strName.substr(0, 31));
    PutText(b, 112, d.strAddress.substr(0, 63));
    Le32(b, 176, d.dwInfo1);
    Le32(b, 180, d.dwInfo2);
    Le32(b, 184, d.dwInfo3);
    PutText(b, 188, d.strId.substr(0, 31));
    PutText(b, 220, d.strTime.substr(0, 31));
    return b;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace tavrin::test

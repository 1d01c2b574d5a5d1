// Byte layouts of the two units on the wire, with explicit little-endian
// accessors. Nothing here casts a struct over a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tavrin::wire {

inline std::uint16_t GetU16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t GetU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::int32_t GetI32(const std::uint8_t* p) {
    return static_cast<std::int32_t>(GetU32(p));
}
inline void PutU16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void PutU32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}
inline void PutI32(std::uint8_t* p, std::int32_t v) {
    PutU32(p, static_cast<std::uint32_t>(v));
}

// ---- Command frame -----------------------------------------------------------
constexpr std::uint32_t kFrameMagic = 0xF5EAF5F1u; // bytes F1 F5 EA F5
constexpr int kFrameHeader = 20;
constexpr int kFrameMaxBody = 1440;
constexpr int kFrameMax = kFrameHeader + kFrameMaxBody; // 1460
constexpr int kFrameOffSeq = 4;
constexpr int kFrameOffLength = 6;
constexpr int kFrameOffBodyLength = 18;

// ---- Directory record --------------------------------------------------------
constexpr std::uint32_t kDnsMagic = 225; // bytes E1 00 00 00
constexpr int kDnsFixed = 176;
constexpr int kDnsMaxLength = 65711;
constexpr int kDnsOffLength = 4;
constexpr int kDnsOffCommand = 8;
constexpr int kDnsOffValue = 12;
constexpr int kDnsOffClient1 = 16; // 32 bytes
constexpr int kDnsOffClient2 = 48; // 32 bytes
constexpr int kDnsOffName = 80;    // 32 bytes
constexpr int kDnsOffParam = 112;  // 64 bytes
constexpr int kDnsSlotWidth = 32;
constexpr int kDnsParamWidth = 64;
// Device entry behind the fixed part (commands 307 and 308).
constexpr int kDnsDeviceLength = 252;
constexpr int kDnsOffInfo1 = 176;
constexpr int kDnsOffInfo2 = 180;
constexpr int kDnsOffInfo3 = 184;
constexpr int kDnsOffId = 188;   // 32 bytes
constexpr int kDnsOffTime = 220; // 32 bytes

constexpr std::uint32_t kCmdVersion = 205;
constexpr std::uint32_t kCmdCount = 306;
constexpr std::uint32_t kCmdList = 307;
constexpr std::uint32_t kCmdQuery = 308;

constexpr std::int32_t kListConstant = 20; // second integer of the list request

// The NUL-terminated text at p, reading at most cbMax bytes. Record slots
// are short: they are searched eight bytes at a time inline, longer ranges
// by the library's memchr.
inline std::string_view TextAt(const std::uint8_t* p, std::size_t cbMax) {
    const char* psz = reinterpret_cast<const char*>(p);
    if (cbMax > 64) {
        const void* pNul = std::memchr(p, 0, cbMax);
        return std::string_view(psz,
                                pNul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(pNul) - p) : cbMax);
    }
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHighs = 0x8080808080808080ull;
    std::size_t n = 0;
    for (; n + 8 <= cbMax; n += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + n, sizeof w);
        const std::uint64_t qMask = (w - kOnes) & ~w & kHighs;
        if (qMask != 0) // the lowest marked byte is the first NUL (little-endian load)
            return std::string_view(psz, n + (static_cast<std::size_t>(__builtin_ctzll(qMask)) >> 3));
    }
    while (n < cbMax && p[n] != 0)
        ++n;
    return std::string_view(psz, n);
}

// The text of a host record's field of cbWidth bytes (a char array).
inline std::string_view FieldText(const char* pField, std::size_t cbWidth) {
    return TextAt(reinterpret_cast<const std::uint8_t*>(pField), cbWidth);
}

} // namespace tavrin::wire

/*
 * Renders raw protocol bytes as readable text, with an optional hex dump. DescribeUnit has
 * ClassifyUnit check the magic and the length field, then hands the bytes to DescribeFrame or
 * DescribeRecord, or previews them when neither fits; DescribeBytes previews without that check.
 * The two describers depend on it: they read the first 8 bytes and use the length field without
 * testing either again. Wire text goes through VisibleText, so it comes out as printable ASCII. No
 * state is kept between calls.
 */
#include "wire_dump.h"

#include "dirserver_codec.h"

#include <algorithm>
#include <cstdio>

namespace tavrin::wiredump {

namespace {

// Layout and little-endian reads come from the reference server's codec, which
// is written apart from the client library's: the views decode what the
// library sends and receives with an independent reading of the format.
namespace codec = tavrin::dirserver::codec;
using codec::kClientWidth, codec::kIdWidth, codec::kNameWidth, codec::kParamWidth, codec::kTimeWidth;
using codec::kOffClient1, codec::kOffClient2, codec::kOffId, codec::kOffInfo1, codec::kOffInfo2, codec::kOffInfo3,
    codec::kOffName, codec::kOffParam, codec::kOffTime;
using codec::ReadU16, codec::ReadU32;

// How many source bytes a one-line preview of undecoded bytes shows.
constexpr std::size_t kPreviewBytes = 128;

bool HasMagic(const std::uint8_t* p, std::size_t cb, const std::uint8_t (&abMagic)[4]) {
    if (cb < 4)
        return false;
    for (int i = 0; i < 4; ++i)
        if (p[i] != abMagic[i])
            return false;
    return true;
}

// The text of a fixed-width slot: up to its first NUL, at most the width.
// A slot that the bytes do not fully cover is read as far as they go.
std::string_view SlotText(const std::uint8_t* p, std::size_t cb, std::size_t nOff, std::size_t cbWidth) {
    // This test also keeps cb - nOff from wrapping below. With 50 bytes, a slot at offset 40 and a
    // width of 32, only 10 bytes are searched for the NUL.
    if (nOff >= cb)
        return {};
    const std::size_t cbAvail = std::min(cbWidth, cb - nOff);
    const char* psz = reinterpret_cast<const char*>(p + nOff);
    std::size_t n = 0;
    while (n < cbAvail && psz[n] != '\0')
        ++n;
    // The view points into the caller's bytes and is valid only as long as they are.
    return {psz, n};
}

std::string Quoted(std::string_view text, std::size_t cchMax = std::string_view::npos) {
    return "\"" + VisibleText(text, cchMax) + "\"";
}

std::string Slot(const char* pszName, const std::uint8_t* p, std::size_t cb, std::size_t nOff, std::size_t cbWidth) {
    return std::string(pszName) + " " + Quoted(SlotText(p, cb, nOff, cbWidth));
}

const char* CommandName(std::uint32_t dwCommand) {
    switch (dwCommand) {
    case codec::kCmdVersion:
        return "version";
    case codec::kCmdCount:
        return "count";
    case codec::kCmdList:
        return "list";
    case codec::kCmdQuery:
        return "query";
    default:
        // DescribeRecord then prints the command number without a name.
        return nullptr;
    }
}

// A note on a unit whose bytes do not match its length field.
void AppendCoverage(std::string* pOut, std::size_t cb, std::size_t cbUnit) {
    // With 20 bytes of a 48-byte unit this adds "incomplete: 20 of 48 bytes"; with 60 bytes it
    // adds "12 more bytes behind it". An exact match adds nothing.
    if (cb < cbUnit)
        *pOut += ", incomplete: " + std::to_string(cb) + " of " + std::to_string(cbUnit) + " bytes";
    else if (cb > cbUnit)
        *pOut += ", " + std::to_string(cb - cbUnit) + " more bytes behind it";
}

void DescribeFrame(std::string* pOut, const std::uint8_t* p, std::size_t cb) {
    const std::size_t cbFrame = ReadU16(p + 6);
    *pOut += "frame " + std::to_string(cbFrame) + " bytes: magic f1 f5 ea f5, sequence " +
             std::to_string(ReadU16(p + 4)) + ", length " + std::to_string(cbFrame);
    // The fields below lie behind the 8 bytes that ClassifyUnit guarantees, so a frame cut short
    // inside its header shows only sequence and length.
    if (cb >= codec::kFrameHeaderSize) {
        const std::size_t cbBodyField = ReadU16(p + 18);
        *pOut += ", body length " + std::to_string(cbBodyField);
        // The frame length includes the header, so the body field is expected to be smaller by
        // kFrameHeaderSize. The subtraction cannot wrap, since ClassifyUnit accepts no shorter
        // frame.
        if (cbBodyField != cbFrame - codec::kFrameHeaderSize)
            *pOut += " (the frame holds " + std::to_string(cbFrame - codec::kFrameHeaderSize) + ")";
        const std::uint32_t dwReserved1 = ReadU32(p + 8), dwReserved2 = ReadU32(p + 12);
        const std::uint16_t wReserved3 = ReadU16(p + 16);
        if (dwReserved1 != 0 || dwReserved2 != 0 || wReserved3 != 0)
            *pOut += ", reserved " + std::to_string(dwReserved1) + " " + std::to_string(dwReserved2) + " " +
                     std::to_string(wReserved3);
    }
    AppendCoverage(pOut, cb, cbFrame);
    *pOut += "\n";
    if (cb > codec::kFrameHeaderSize) {
        // The smaller of the two sizes keeps bytes behind the frame out of the body, and a cut
        // frame is shown as far as it arrived.
        const std::size_t cbBody = std::min(cb, cbFrame) - codec::kFrameHeaderSize;
        *pOut += "  body " + Quoted({reinterpret_cast<const char*>(p + codec::kFrameHeaderSize), cbBody}) + "\n";
    }
}

void DescribeRecord(std::string* pOut, const std::uint8_t* p, std::size_t cb) {
    const std::uint32_t dwLength = ReadU32(p + codec::kOffLength);
    *pOut += "record " + std::to_string(dwLength) + " bytes: magic 225, length " + std::to_string(dwLength);
    std::uint32_t dwCommand = 0;
    // Command and value need a longer head than the magic and length already checked. The value is
    // printed as signed, so FF FF FF FF appears as -1.
    if (cb >= 16) {
        dwCommand = ReadU32(p + codec::kOffCommand);
        *pOut += ", command " + std::to_string(dwCommand);
        if (const char* pszName = CommandName(dwCommand))
            *pOut += std::string(" (") + pszName + ")";
        *pOut += ", value " + std::to_string(static_cast<std::int32_t>(ReadU32(p + codec::kOffValue)));
    }
    AppendCoverage(pOut, cb, dwLength);
    *pOut += "\n";
    if (cb < 16)
        return;

    // Slots are read only within both the bytes present and the record's own length, so data
    // following the record is not mistaken for its fields.
    const std::size_t cbHave = std::min<std::size_t>(cb, dwLength);
    *pOut += "  " + Slot("client1", p, cbHave, kOffClient1, kClientWidth) + ", " +
             Slot("client2", p, cbHave, kOffClient2, kClientWidth);
    // The command alone does not tell a list or query request from a device record; the exact
    // record length decides. The slot at kOffParam is then labelled as an address, whereas a query
    // request shows it as the identifier.
    const bool bDevice =
        (dwCommand == codec::kCmdList || dwCommand == codec::kCmdQuery) && dwLength == codec::kDeviceRecordSize;
    if (bDevice) {
        *pOut += ", " + Slot("name", p, cbHave, kOffName, kNameWidth) + ", " +
                 Slot("address", p, cbHave, kOffParam, kParamWidth) + "\n";
        *pOut += "  " + Slot("identifier", p, cbHave, kOffId, kIdWidth) + ", " +
                 Slot("time", p, cbHave, kOffTime, kTimeWidth);
        if (cbHave >= kOffId)
            *pOut += ", info1 " + std::to_string(ReadU32(p + kOffInfo1)) + ", info2 " +
                     std::to_string(ReadU32(p + kOffInfo2)) + ", info3 " + std::to_string(ReadU32(p + kOffInfo3));
        *pOut += "\n";
        return;
    }
    if (dwCommand == codec::kCmdList) {
        // A list request: the list argument and a second word in the first
        // two 32-bit words of the parameter slot.
        if (cbHave >= kOffParam + 8)
            *pOut += ", list argument " + std::to_string(static_cast<std::int32_t>(ReadU32(p + kOffParam))) +
                     ", second word " + std::to_string(static_cast<std::int32_t>(ReadU32(p + kOffParam + 4)));
    } else if (dwCommand == codec::kCmdQuery) {
        *pOut += ", " + Slot("name", p, cbHave, kOffName, kNameWidth) + ", " +
                 Slot("identifier", p, cbHave, kOffParam, kParamWidth);
    } else if (dwCommand != codec::kCmdVersion && dwCommand != codec::kCmdCount) {
        *pOut += ", " + Slot("name", p, cbHave, kOffName, kNameWidth) + ", " +
                 Slot("param", p, cbHave, kOffParam, kParamWidth);
    }
    *pOut += "\n";
    // Version text ends at its first NUL. Other payloads are quoted with NULs escaped and cut to
    // the preview size, but the printed byte count is the full one: 300 bytes show 128 and "...".
    if (cbHave > codec::kRecordFixedSize) {
        const std::string_view payload(reinterpret_cast<const char*>(p + codec::kRecordFixedSize),
                                       cbHave - codec::kRecordFixedSize);
        if (dwCommand == codec::kCmdVersion)
            *pOut += "  version " +
                     Quoted(SlotText(p, cbHave, codec::kRecordFixedSize, cbHave - codec::kRecordFixedSize)) + "\n";
        else
            *pOut += "  payload " + std::to_string(payload.size()) + " bytes " + Quoted(payload, kPreviewBytes) + "\n";
    }
}

} // namespace

EUnitKind ClassifyUnit(const std::uint8_t* p, std::size_t cb) {
    // Eight bytes are enough to judge a unit by magic and length. The unit need not be complete
    // here; AppendCoverage reports the difference later.
    if (cb >= 8 && HasMagic(p, cb, codec::kFrameMagic)) {
        const std::size_t cbFrame = ReadU16(p + 6);
        if (cbFrame >= codec::kFrameHeaderSize && cbFrame <= codec::kMaxFrameSize)
            return EUnitKind::Frame;
    }
    if (cb >= 8 && ReadU32(p) == codec::kRecordMagic) {
        const std::uint32_t dwLength = ReadU32(p + codec::kOffLength);
        // A matching magic with a length outside these bounds falls through to Other, so the bytes
        // are previewed instead of decoded.
        if (dwLength >= codec::kRecordFixedSize && dwLength <= codec::kMaxRecordSize)
            return EUnitKind::Record;
    }
    return EUnitKind::Other;
}

std::string VisibleText(std::string_view bytes, std::size_t cchMax) {
    // The limit counts source bytes, not output characters; one byte can grow to four, as in \x00.
    // The default limit, npos, never cuts.
    const bool bCut = bytes.size() > cchMax;
    if (bCut)
        bytes = bytes.substr(0, cchMax);
    std::string strOut;
    strOut.reserve(bytes.size() + 8);
    for (const char ch : bytes) {
        // Where char is signed, a byte such as E9 would be negative and the hex format would print
        // it as ffffffe9. The unsigned value gives \xe9.
        const auto b = static_cast<unsigned char>(ch);
        switch (b) {
        case '\t':
            strOut += "\\t";
            break;
        case '\n':
            strOut += "\\n";
            break;
        case '\r':
            strOut += "\\r";
            break;
        // Backslash and quote are escaped as well, so a literal backslash in the data cannot be
        // confused with an escape, nor a quote with the closing one.
        case '\\':
            strOut += "\\\\";
            break;
        case '"':
            strOut += "\\\"";
            break;
        default:
            if (b >= 0x20 && b < 0x7F) {
                strOut += ch;
            } else {
                char szHex[8];
                std::snprintf(szHex, sizeof szHex, "\\x%02x", b);
                strOut += szHex;
            }
        }
    }
    if (bCut)
        strOut += "...";
    return strOut;
}

// For 20 bytes this gives two lines, at offsets 0000 and 0010, the second with four bytes. No
// bytes give an empty string.
std::string HexDump(const std::uint8_t* p, std::size_t cb, std::string_view strIndent) {
    std::string strOut;
    for (std::size_t nLine = 0; nLine < cb; nLine += 16) {
        char szOff[24];
        std::snprintf(szOff, sizeof szOff, "%04lx ", static_cast<unsigned long>(nLine));
        strOut += strIndent;
        strOut += szOff;
        std::string strAscii;
        for (std::size_t i = 0; i < 16; ++i) {
            if (i == 8)
                strOut += ' ';
            if (nLine + i < cb) {
                const std::uint8_t b = p[nLine + i];
                char szByte[4];
                std::snprintf(szByte, sizeof szByte, " %02x", b);
                strOut += szByte;
                strAscii += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
            } else {
                // Three blanks are as wide as one printed byte, so the text column of a short last
                // line stays aligned.
                strOut += "   ";
            }
        }
        strOut += "  |" + strAscii + "|\n";
    }
    return strOut;
}

std::string DescribeUnit(std::string_view strLabel, const std::uint8_t* p, std::size_t cb, bool bHex) {
    std::string strOut(strLabel);
    if (!strOut.empty())
        strOut += ' ';
    switch (ClassifyUnit(p, cb)) {
    case EUnitKind::Frame:
        DescribeFrame(&strOut, p, cb);
        break;
    case EUnitKind::Record:
        DescribeRecord(&strOut, p, cb);
        break;
    case EUnitKind::Other:
        strOut += std::to_string(cb) +
                  " bytes, no unit: " + Quoted({reinterpret_cast<const char*>(p), cb}, kPreviewBytes) + "\n";
        break;
    }
    // The dump covers all the bytes passed in, including those behind the unit's stated length.
    if (bHex)
        strOut += HexDump(p, cb);
    return strOut;
}

// Bytes that happen to start like a unit are still shown as plain bytes here, which suits data the
// library has skipped.
std::string DescribeBytes(std::string_view strLabel, const std::uint8_t* p, std::size_t cb, bool bHex) {
    std::string strOut(strLabel);
    if (!strOut.empty())
        strOut += ' ';
    strOut += std::to_string(cb) + " bytes: " + Quoted({reinterpret_cast<const char*>(p), cb}, kPreviewBytes) + "\n";
    if (bHex)
        strOut += HexDump(p, cb);
    return strOut;
}

} // namespace tavrin::wiredump

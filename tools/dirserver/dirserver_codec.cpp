#include "dirserver_codec.h"

#include <climits>
#include <cstring>

namespace tavrin::dirserver::codec {

uint16_t ReadU16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t ReadU32(const uint8_t* p) {
    // Each byte is widened before its shift; a plain uint8_t would promote to int, and a top byte
    // of 0x80 or more shifted by 24 would not fit its positive range.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void WriteU16(uint8_t* p, uint16_t w) {
    p[0] = static_cast<uint8_t>(w);
    p[1] = static_cast<uint8_t>(w >> 8);
}

void WriteU32(uint8_t* p, uint32_t dw) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(dw >> (8 * i));
}

// ---- Command frames ---------------------------------------------------------

bool AppendFrame(std::string* pOut, std::string_view body, uint16_t wSequence) {
    // Checked before anything is written, so a refused body leaves *pOut as it was.
    if (body.size() > kMaxBodySize)
        return false;
    uint8_t abHeader[kFrameHeaderSize] = {};
    std::memcpy(abHeader, kFrameMagic, 4);
    WriteU16(abHeader + 4, wSequence);
    // The length at offset 6 counts header plus body, the one at offset 18 the body alone: a
    // 10-byte body gives kFrameHeaderSize + 10 and 10. Header bytes not written here stay zero.
    WriteU16(abHeader + 6, static_cast<uint16_t>(kFrameHeaderSize + body.size()));
    WriteU16(abHeader + 18, static_cast<uint16_t>(body.size()));
    pOut->append(reinterpret_cast<const char*>(abHeader), sizeof abHeader);
    pOut->append(body);
    return true;
}

// An oversized body yields an empty string, because AppendFrame's result is not passed on.
std::string EncodeFrame(std::string_view body, uint16_t wSequence) {
    std::string str;
    AppendFrame(&str, body, wSequence);
    return str;
}

// cb may exceed the frame; bytes after its stated length are ignored. On false, *pFrame is
// unchanged.
bool DecodeFrame(const uint8_t* p, size_t cb, Frame* pFrame) {
    if (cb < kFrameHeaderSize || std::memcmp(p, kFrameMagic, 4) != 0)
        return false;
    uint16_t wLength = ReadU16(p + 6);
    if (wLength < kMinFrameSize || wLength > kMaxFrameSize || cb < wLength)
        return false;
    pFrame->wSequence = ReadU16(p + 4);
    pFrame->wFrameLength = wLength;
    // Passed on as received, without comparison to the frame length, which alone decides the size
    // of strBody.
    pFrame->wBodyLength = ReadU16(p + 18);
    pFrame->strBody.assign(reinterpret_cast<const char*>(p + kFrameHeaderSize), wLength - kFrameHeaderSize);
    return true;
}

// ---- Text commands ----------------------------------------------------------

std::string_view CommandText(std::string_view body) {
    // The text ends at the first NUL or terminator, whichever comes first. With neither, the whole
    // body is returned. The result is a view into the caller's bytes and must not outlive them.
    size_t nNul = body.find('\0');
    if (nNul != std::string_view::npos)
        body = body.substr(0, nNul);
    size_t nEnd = body.find(kTerminator);
    if (nEnd != std::string_view::npos)
        body = body.substr(0, nEnd);
    return body;
}

// Keeps empty fields, so positions stay meaningful: with ',' as separator, "a,,b" gives "a", "",
// "b". N separators give N + 1 fields, and empty text gives one empty field.
std::vector<std::string> Split(std::string_view text, char chSep) {
    std::vector<std::string> vec;
    size_t nStart = 0;
    for (;;) {
        size_t n = text.find(chSep, nStart);
        if (n == std::string_view::npos) {
            vec.emplace_back(text.substr(nStart));
            return vec;
        }
        vec.emplace_back(text.substr(nStart, n - nStart));
        nStart = n + 1;
    }
}

std::string JoinCommand(const std::vector<std::string>& vecFields) {
    std::string str;
    for (size_t i = 0; i < vecFields.size(); ++i) {
        if (i > 0)
            str += kFieldSep;
        str += vecFields[i];
    }
    str += kTerminator;
    return str;
}

// Lenient parse: leading whitespace and one sign are accepted, and reading stops at the first
// non-digit. " -12x" gives -12; text without digits gives 0. Out-of-range values saturate.
int32_t ParseNumber(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool bNegative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        bNegative = text[i] == '-';
        ++i;
    }
    int64_t llValue = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        llValue = llValue * 10 + (text[i] - '0');
        // The cap is one above INT32_MAX so that "-2147483648" still comes out exactly; a positive
        // value at the cap is reduced to INT32_MAX below.
        if (llValue > static_cast<int64_t>(INT32_MAX) + 1)
            llValue = static_cast<int64_t>(INT32_MAX) + 1; // clamped below; stops the growth
    }
    if (bNegative)
        llValue = -llValue;
    if (llValue > INT32_MAX)
        return INT32_MAX;
    if (llValue < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(llValue);
}

// ---- Directory records ------------------------------------------------------

std::string SlotText(const uint8_t* p, size_t cbWidth) {
    const void* pNul = std::memchr(p, 0, cbWidth);
    size_t cb = pNul ? static_cast<size_t>(static_cast<const uint8_t*>(pNul) - p) : cbWidth;
    return std::string(reinterpret_cast<const char*>(p), cb);
}

// cbWidth must be at least 1. Longer text is cut to cbWidth - 1 bytes, so a NUL always remains;
// the zero fill keeps old bytes out of the tail.
void PutSlotText(uint8_t* p, size_t cbWidth, std::string_view text) {
    std::memset(p, 0, cbWidth);
    size_t cb = text.size() < cbWidth - 1 ? text.size() : cbWidth - 1;
    std::memcpy(p, text.data(), cb);
}

std::string ParamText(const Record& record) {
    return SlotText(record.abParam.data(), kParamWidth);
}

void SetParamText(Record* pRecord, std::string_view text) {
    PutSlotText(pRecord->abParam.data(), kParamWidth, text);
}

bool AppendRecord(std::string* pOut, const Record& record) {
    size_t cbLength = kRecordFixedSize + record.strPayload.size();
    if (cbLength > kMaxRecordSize)
        return false;
    uint8_t ab[kRecordFixedSize] = {};
    WriteU32(ab, kRecordMagic);
    WriteU32(ab + kOffLength, static_cast<uint32_t>(cbLength));
    WriteU32(ab + kOffCommand, record.dwCommand);
    WriteU32(ab + kOffValue, record.dwValue);
    PutSlotText(ab + kOffClient1, kClientWidth, record.strClient1);
    PutSlotText(ab + kOffClient2, kClientWidth, record.strClient2);
    PutSlotText(ab + kOffName, kNameWidth, record.strName);
    // Copied whole rather than as text, so bytes after a NUL survive.
    std::memcpy(ab + kOffParam, record.abParam.data(), kParamWidth);
    pOut->append(reinterpret_cast<const char*>(ab), sizeof ab);
    pOut->append(record.strPayload);
    return true;
}

std::string EncodeRecord(const Record& record) {
    std::string str;
    AppendRecord(&str, record);
    return str;
}

bool DecodeRecord(const uint8_t* p, size_t cb, Record* pRecord) {
    if (cb < kRecordFixedSize || ReadU32(p) != kRecordMagic)
        return false;
    uint32_t dwLength = ReadU32(p + kOffLength);
    // The stated length must cover the fixed part, or the payload size computed below would wrap
    // around.
    if (dwLength < kRecordFixedSize || dwLength > kMaxRecordSize || cb < dwLength)
        return false;
    pRecord->dwCommand = ReadU32(p + kOffCommand);
    pRecord->dwValue = ReadU32(p + kOffValue);
    pRecord->strClient1 = SlotText(p + kOffClient1, kClientWidth);
    pRecord->strClient2 = SlotText(p + kOffClient2, kClientWidth);
    pRecord->strName = SlotText(p + kOffName, kNameWidth);
    std::memcpy(pRecord->abParam.data(), p + kOffParam, kParamWidth);
    pRecord->strPayload.assign(reinterpret_cast<const char*>(p + kRecordFixedSize), dwLength - kRecordFixedSize);
    return true;
}

// Builds fixed part and payload in one buffer of constant size. Both client slots stay zero, and
// overlong texts are truncated.
void AppendDeviceRecord(std::string* pOut, uint32_t dwCommand, uint32_t dwValue, const DeviceEntry& entry) {
    uint8_t ab[kDeviceRecordSize] = {};
    WriteU32(ab, kRecordMagic);
    WriteU32(ab + kOffLength, static_cast<uint32_t>(kDeviceRecordSize));
    WriteU32(ab + kOffCommand, dwCommand);
    WriteU32(ab + kOffValue, dwValue);
    PutSlotText(ab + kOffName, kNameWidth, entry.strName);
    PutSlotText(ab + kOffParam, kParamWidth, entry.strAddress);
    WriteU32(ab + kOffInfo1, entry.dwInfo1);
    WriteU32(ab + kOffInfo2, entry.dwInfo2);
    WriteU32(ab + kOffInfo3, entry.dwInfo3);
    PutSlotText(ab + kOffId, kIdWidth, entry.strId);
    PutSlotText(ab + kOffTime, kTimeWidth, entry.strTime);
    pOut->append(reinterpret_cast<const char*>(ab), sizeof ab);
}

bool DecodeDeviceRecord(const Record& record, DeviceEntry* pEntry) {
    if (record.strPayload.size() != kDevicePayloadSize)
        return false;
    // The kOff constants count from the start of the record, but strPayload begins
    // kRecordFixedSize bytes later, so the base is moved back by that amount.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(record.strPayload.data()) - kRecordFixedSize;
    pEntry->strName = record.strName;
    pEntry->strAddress = ParamText(record);
    pEntry->dwInfo1 = ReadU32(p + kOffInfo1);
    pEntry->dwInfo2 = ReadU32(p + kOffInfo2);
    pEntry->dwInfo3 = ReadU32(p + kOffInfo3);
    pEntry->strId = SlotText(p + kOffId, kIdWidth);
    pEntry->strTime = SlotText(p + kOffTime, kTimeWidth);
    return true;
}

// ---- Stream splitter --------------------------------------------------------

CStreamSplitter::CStreamSplitter(size_t cbLimit) : m_cbLimit(cbLimit) {}

// Moves or replaces the buffered bytes, so pointers in units returned earlier by Next are no
// longer valid afterwards.
void CStreamSplitter::Feed(const void* pData, size_t cb) {
    // Compact: drop what the scan has passed.
    if (m_nPos > 0) {
        m_vecBuf.erase(m_vecBuf.begin(), m_vecBuf.begin() + static_cast<std::ptrdiff_t>(m_nPos));
        m_nPos = 0;
    }
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    // On overflow all held bytes go, not just the excess, and then the newest input is kept. With
    // a limit of 100, 30 bytes held and 250 fed, 30 + 150 count as dropped and the last 100
    // remain.
    if (m_vecBuf.size() + cb > m_cbLimit) {
        m_cbDropped += m_vecBuf.size();
        m_vecBuf.clear();
        if (cb > m_cbLimit) {
            m_cbDropped += cb - m_cbLimit;
            p += cb - m_cbLimit;
            cb = m_cbLimit;
        }
    }
    m_vecBuf.insert(m_vecBuf.end(), p, p + cb);
}

// The unit points into m_vecBuf without a copy. False means more input is needed; m_nPos then
// stays at the start of the incomplete unit, and up to three trailing bytes wait because they may
// begin a magic word.
bool CStreamSplitter::Next(Unit* pUnit) {
    const uint8_t* pBuf = m_vecBuf.data();
    size_t cbHeld = m_vecBuf.size();
    while (cbHeld - m_nPos >= 4) {
        const uint8_t* p = pBuf + m_nPos;
        size_t cbLeft = cbHeld - m_nPos;
        uint32_t dwWord = ReadU32(p);
        if (dwWord == kRecordMagic) {
            if (cbLeft < kRecordFixedSize)
                return false;
            uint32_t dwLength = ReadU32(p + kOffLength);
            // A length out of range means the magic was a chance match, so control falls through
            // to the one-byte skip instead of waiting for bytes.
            if (dwLength >= kRecordFixedSize && dwLength <= kMaxRecordSize) {
                if (cbLeft < dwLength)
                    return false;
                *pUnit = Unit{UnitKind::Record, p, dwLength};
                m_nPos += dwLength;
                return true;
            }
        } else if (dwWord == kFrameMagicWord) {
            if (cbLeft < kFrameHeaderSize)
                return false;
            uint16_t wLength = ReadU16(p + 6);
            if (wLength >= kMinFrameSize && wLength <= kMaxFrameSize) {
                if (cbLeft < wLength)
                    return false;
                *pUnit = Unit{UnitKind::Frame, p, wLength};
                m_nPos += wLength;
                return true;
            }
        }
        // Advances by a single byte so that a real unit starting inside the rejected bytes is
        // still found.
        ++m_nPos;
        ++m_cbSkipped;
    }
    return false;
}

} // namespace tavrin::dirserver::codec

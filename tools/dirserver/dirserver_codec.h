// Wire codec of the reference directory server: command frames, text
// commands, directory records, device entries, and the stream splitter that
// cuts units out of a received byte stream.
//
// Written on its own, apart from the client library's codec, so that a fault
// in one cannot hide behind the same fault in the other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::dirserver::codec {

// ---- Command frames ---------------------------------------------------------

constexpr uint8_t kFrameMagic[4] = {0xF1, 0xF5, 0xEA, 0xF5};
constexpr uint32_t kFrameMagicWord = 0xF5EAF5F1u;
constexpr size_t kFrameHeaderSize = 20;
constexpr size_t kMaxBodySize = 1440;
constexpr size_t kMinFrameSize = kFrameHeaderSize;
constexpr size_t kMaxFrameSize = kFrameHeaderSize + kMaxBodySize; // 1460

// Appends the frame of the body (header: magic, sequence, frame length,
// reserved zeros, body length; then the body). False, and nothing appended,
// when the body is longer than kMaxBodySize.
bool AppendFrame(std::string* pOut, std::string_view body, uint16_t wSequence);
// The same as a fresh string; empty when the body is too long.
std::string EncodeFrame(std::string_view body, uint16_t wSequence);

struct Frame {
    uint16_t wSequence = 0;
    uint16_t wFrameLength = 0; // header included
    uint16_t wBodyLength = 0;  // the header's body-length field, as sent
    std::string strBody;       // the bytes behind the header up to the frame length
};

// Decodes the frame at the start of p. False when the magic is missing, the
// frame length is outside 20..1460, or fewer than frame-length bytes are given.
bool DecodeFrame(const uint8_t* p, size_t cb, Frame* pFrame);

// ---- Text commands ----------------------------------------------------------

constexpr std::string_view kTerminator = "\n\n\n";
constexpr char kFieldSep = '\t';
constexpr char kItemSep = ';';

// The command inside a frame body: up to the first NUL byte, then up to the
// first terminator (a body without terminator is used whole).
std::string_view CommandText(std::string_view body);

// Splits at every separator byte: s separators give s+1 fields, empty ones
// included; an empty text gives one empty field.
std::vector<std::string> Split(std::string_view text, char chSep);

// Joins the fields with tabs and appends the terminator.
std::string JoinCommand(const std::vector<std::string>& vecFields);

// Reads a decimal number like strtol in base 10 (leading blanks, optional
// sign, digits up to the first other byte), clamped to the int32 range; 0
// without digits.
int32_t ParseNumber(std::string_view text);

// ---- Directory records ------------------------------------------------------

constexpr uint32_t kRecordMagic = 225;
constexpr size_t kRecordFixedSize = 176;
constexpr size_t kMaxRecordSize = 65711;
constexpr size_t kDevicePayloadSize = 76;
constexpr size_t kDeviceRecordSize = kRecordFixedSize + kDevicePayloadSize; // 252

constexpr uint32_t kCmdVersion = 205;
constexpr uint32_t kCmdCount = 306;
constexpr uint32_t kCmdList = 307;
constexpr uint32_t kCmdQuery = 308;

// Field offsets and widths of the fixed part.
constexpr size_t kOffLength = 4, kOffCommand = 8, kOffValue = 12;
constexpr size_t kOffClient1 = 16, kOffClient2 = 48, kOffName = 80, kOffParam = 112;
constexpr size_t kClientWidth = 32, kNameWidth = 32, kParamWidth = 64;
// Device payload, as offsets from the record's start.
constexpr size_t kOffInfo1 = 176, kOffInfo2 = 180, kOffInfo3 = 184, kOffId = 188, kOffTime = 220;
constexpr size_t kIdWidth = 32, kTimeWidth = 32;

struct Record {
    uint32_t dwCommand = 0;
    uint32_t dwValue = 0;
    std::string strClient1, strClient2, strName; // NUL-terminated texts of the slots
    std::array<uint8_t, kParamWidth> abParam{};  // raw
    std::string strPayload;                      // bytes behind offset 176
};

// The device entry of a 252-byte reply (commands 307 and 308).
struct DeviceEntry {
    std::string strName;    // szName @80
    std::string strAddress; // abParam @112, as text
    uint32_t dwInfo1 = 0, dwInfo2 = 0, dwInfo3 = 0;
    std::string strId, strTime;
};

// Appends the record: length 176 + payload size; texts cut to their slot
// width minus one and zero-padded. False, and nothing appended, when the
// record would exceed kMaxRecordSize.
bool AppendRecord(std::string* pOut, const Record& record);
std::string EncodeRecord(const Record& record);

// Decodes the record at the start of p. False when the magic is missing, the
// length is outside 176..65711, or fewer than length bytes are given.
bool DecodeRecord(const uint8_t* p, size_t cb, Record* pRecord);

// Appends a 252-byte reply of the command with the value and the entry.
void AppendDeviceRecord(std::string* pOut, uint32_t dwCommand, uint32_t dwValue, const DeviceEntry& entry);
// Reads the entry of a 252-byte record. False for any other length.
bool DecodeDeviceRecord(const Record& record, DeviceEntry* pEntry);

// The text of a fixed-width slot: up to its first NUL, at most the width.
std::string SlotText(const uint8_t* p, size_t cbWidth);
// Writes text cut to cbWidth-1 bytes and zero-padded to cbWidth.
void PutSlotText(uint8_t* p, size_t cbWidth, std::string_view text);
// The text in abParam.
std::string ParamText(const Record& record);
void SetParamText(Record* pRecord, std::string_view text);

// ---- Stream splitter --------------------------------------------------------

enum class UnitKind { Frame, Record };

struct Unit {
    UnitKind kind = UnitKind::Frame;
    const uint8_t* pData = nullptr; // valid until the next Feed
    size_t cbSize = 0;
};

// Cuts command frames and directory records out of a byte stream the way the
// client scans: at each position a frame (magic F1 F5 EA F5, frame length at
// offset 6 in 20..1460) or a record (magic E1 00 00 00, length at offset 4 in
// 176..65711, judged only once 176 bytes are held); anything else, a length
// out of range included, skips one byte. An incomplete unit waits for more
// bytes. Holds at most cbLimit bytes: a Feed that would hold more first drops
// everything held (a unit that cannot complete within the limit is dropped so).
class CStreamSplitter {
public:
    static constexpr size_t kDefaultLimit = 65535;
    explicit CStreamSplitter(size_t cbLimit = kDefaultLimit);

    void Feed(const void* pData, size_t cb);
    // The next complete unit; false when the held bytes hold none (yet).
    bool Next(Unit* pUnit);

    size_t Held() const { return m_vecBuf.size() - m_nPos; }
    // Where the scan stands: bytes skipped by the last Next() end here (or at
    // the unit it returned). Valid until the next Feed().
    const uint8_t* ScanPosition() const { return m_vecBuf.data() + m_nPos; }
    uint64_t SkippedBytes() const { return m_cbSkipped; } // bytes that began no unit
    uint64_t DroppedBytes() const { return m_cbDropped; } // bytes lost to the limit

private:
    std::vector<uint8_t> m_vecBuf;
    size_t m_nPos = 0; // scan position inside m_vecBuf
    size_t m_cbLimit;
    uint64_t m_cbSkipped = 0;
    uint64_t m_cbDropped = 0;
};

// Little-endian helpers.
uint16_t ReadU16(const uint8_t* p);
uint32_t ReadU32(const uint8_t* p);
void WriteU16(uint8_t* p, uint16_t w);
void WriteU32(uint8_t* p, uint32_t dw);

} // namespace tavrin::dirserver::codec

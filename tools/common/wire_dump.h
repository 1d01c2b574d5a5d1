// Readable text for the units that pass over a connection: command frames,
// directory records and bytes that form no unit. Used by the --wire and
// --wire-hex options of the probe and of the reference directory server.
//
// Written on its own, apart from the client library's and the server's
// codecs (its own little-endian reads), so that a view of the wire does not
// share a fault with the code whose traffic it shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin::wiredump {

// What a unit's bytes hold, judged by the magic words and the length fields.
enum class EUnitKind {
    Frame,  // F1 F5 EA F5, frame length 20..1460
    Record, // E1 00 00 00, length 176..65711
    Other,  // neither (no magic, or a length outside the limits)
};

// Classifies the bytes at the start of p. A unit whose header is valid counts
// as its kind even when fewer bytes are given than its length says.
EUnitKind ClassifyUnit(const std::uint8_t* p, std::size_t cb);

// The bytes as one line of ASCII: printable characters as they are, and
// \t \n \r \\ \" and \xHH for the rest. At most cchMax source bytes are shown;
// "..." marks a cut.
std::string VisibleText(std::string_view bytes, std::size_t cchMax = std::string_view::npos);

// An offset hex dump, 16 bytes a line: "0000  f1 f5 ea f5 ...  |....|".
// Every line starts with strIndent and ends with "\n".
std::string HexDump(const std::uint8_t* p, std::size_t cb, std::string_view strIndent = "  ");

// Decodes one unit: the first line is "LABEL frame N bytes: ..." (or
// "record", or "N bytes, no unit: ..."), further lines are indented by two
// blanks; each line ends with "\n". Frames show their header fields and the
// body as visible text; records their header and slots by name, per command.
// With bHex an offset hex dump of all the bytes follows.
std::string DescribeUnit(std::string_view strLabel, const std::uint8_t* p, std::size_t cb, bool bHex);

// Bytes that are shown as they are, never decoded (the bytes a receiver
// skipped while resynchronising): "LABEL N bytes: "..."", and the hex dump
// with bHex.
std::string DescribeBytes(std::string_view strLabel, const std::uint8_t* p, std::size_t cb, bool bHex);

} // namespace tavrin::wiredump

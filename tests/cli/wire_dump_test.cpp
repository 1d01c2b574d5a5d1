// The decoder behind --wire and --wire-hex, fed exact bytes: frame headers,
// record slots per command, visible text, hex dumps, and bytes that form no
// unit or only part of one.
#include "wire_dump.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavrin::wiredump::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Stores a 32-bit number lowest byte first, so 225 becomes E1 00 00 00. It overwrites bytes in
// place and never grows the vector, so the caller must have sized it to at least nOff + 4.
void PutU32(Bytes* pv, std::size_t nOff, std::uint32_t dw) {
    for (int i = 0; i < 4; ++i)
        (*pv)[nOff + i] = static_cast<std::uint8_t>(dw >> (8 * i));
}

// Copies the characters only and adds no NUL. A shorter text ends at the zero bytes that Record()
// filled the slot with; a text as wide as its slot therefore ends up without a terminator.
void PutText(Bytes* pv, std::size_t nOff, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i)
        (*pv)[nOff + i] = static_cast<std::uint8_t>(text[i]);
}

// Builds the frame by hand: a 20-byte header, then the body. Bytes 4-5 hold the sequence, 6-7 the
// length of the whole frame including the header, 18-19 the length of the body alone, each low
// byte first. Bytes 8 to 17 stay zero, and tests patch single bytes afterwards to get headers that
// disagree with the contents.
Bytes Frame(std::uint16_t wSeq, std::string_view body) {
    Bytes v(20 + body.size(), 0);
    const std::uint8_t abMagic[4] = {0xF1, 0xF5, 0xEA, 0xF5};
    std::copy(abMagic, abMagic + 4, v.begin());
    v[4] = static_cast<std::uint8_t>(wSeq);
    v[5] = static_cast<std::uint8_t>(wSeq >> 8);
    v[6] = static_cast<std::uint8_t>(v.size());
    v[7] = static_cast<std::uint8_t>(v.size() >> 8);
    v[18] = static_cast<std::uint8_t>(body.size());
    v[19] = static_cast<std::uint8_t>(body.size() >> 8);
    PutText(&v, 20, body);
    return v;
}

// cbLength is both the size of the buffer and the value of the length field, and must be at least
// 16 because the four header words are written unconditionally. A negative iValue is stored as its
// two's complement, so -1 becomes FF FF FF FF. All slots behind the header start out zero, which
// reads as empty text.
Bytes Record(std::uint32_t dwCommand, std::int32_t iValue, std::size_t cbLength) {
    Bytes v(cbLength, 0);
    PutU32(&v, 0, 225);
    PutU32(&v, 4, static_cast<std::uint32_t>(cbLength));
    PutU32(&v, 8, dwCommand);
    PutU32(&v, 12, static_cast<std::uint32_t>(iValue));
    return v;
}

std::string Describe(const Bytes& v, std::string_view strLabel = "sent", bool bHex = false) {
    return DescribeUnit(strLabel, v.data(), v.size(), bHex);
}

TEST(WireDumpFrame, TheTwoByteFrameOfTheFirstRequest) {
    // The frame of the command text AB as a connection's first frame.
    const Bytes v = {0xF1, 0xF5, 0xEA, 0xF5, 0x00, 0x00, 0x16, 0x00, 0x00, 0x00, 0x00,
                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x41, 0x42};
    EXPECT_EQ(Describe(v), "sent frame 22 bytes: magic f1 f5 ea f5, sequence 0, length 22, body length 2\n"
                           "  body \"AB\"\n");
}

TEST(WireDumpFrame, BodyShowsTabsLineEndsAndOtherBytes) {
    // The explicit size 29 matches the text with its tabs and three line ends, and 20 + 29 gives
    // the frame length 49. Sequence 258 is stored as 02 01, so a decoder that swapped the bytes
    // would print 513.
    const Bytes v = Frame(258, std::string("CLIENT\tGETNVSHOSTNUM\tab\tcd\n\n\n", 29));
    EXPECT_EQ(Describe(v, "#3 received"),
              "#3 received frame 49 bytes: magic f1 f5 ea f5, sequence 258, length 49, body length 29\n"
              "  body \"CLIENT\\tGETNVSHOSTNUM\\tab\\tcd\\n\\n\\n\"\n");
    // Backslash and quote are escaped too, so the quoted output stays unambiguous. Bytes without a
    // short escape come out as two lower-case hex digits. The empty label must leave no leading
    // space before "frame".
    const Bytes vOdd = Frame(1, std::string("a\\b\"c\r\x01\xE9", 8));
    EXPECT_EQ(Describe(vOdd, ""), "frame 28 bytes: magic f1 f5 ea f5, sequence 1, length 28, body length 8\n"
                                  "  body \"a\\\\b\\\"c\\r\\x01\\xe9\"\n");
}

TEST(WireDumpFrame, EmptyBodyHasNoBodyLine) {
    EXPECT_EQ(Describe(Frame(65535, "")),
              "sent frame 20 bytes: magic f1 f5 ea f5, sequence 65535, length 20, body length 0\n");
}

TEST(WireDumpFrame, HeaderFieldsThatDisagreeAreShown) {
    Bytes v = Frame(7, "xyz");
    // The printed body is measured from the frame length, 23 - 20 = 3 bytes, and not from this
    // field. A decoder that relied on the 9 would read six bytes past the end of the vector.
    v[18] = 9; // body length field says 9, the frame holds 3
    v[8] = 1;  // a reserved field not zero
    EXPECT_EQ(Describe(v), "sent frame 23 bytes: magic f1 f5 ea f5, sequence 7, length 23, body length 9 "
                           "(the frame holds 3), reserved 1 0 0\n"
                           "  body \"xyz\"\n");
}

TEST(WireDumpFrame, IncompleteAndOverlongInput) {
    Bytes v = Frame(0, "hello world");
    // 25 bytes are the whole header and 5 of the 11 body bytes, hence "hello". The first number
    // printed stays the announced 31, and the incomplete part tells how much is really there.
    const Bytes vPart(v.begin(), v.begin() + 25);
    EXPECT_EQ(Describe(vPart), "sent frame 31 bytes: magic f1 f5 ea f5, sequence 0, length 31, body length 11, "
                               "incomplete: 25 of 31 bytes\n"
                               "  body \"hello\"\n");
    // The body must still end where the announced length ends, so the Z is counted as a byte
    // behind the frame and does not show up in the text.
    v.push_back('Z');
    EXPECT_EQ(Describe(v), "sent frame 31 bytes: magic f1 f5 ea f5, sequence 0, length 31, body length 11, "
                           "1 more bytes behind it\n"
                           "  body \"hello world\"\n");
}

TEST(WireDumpRecord, CountRequestShowsClientTexts) {
    Bytes v = Record(306, 0, 176);
    // The two client slots start at 16 and 48 and are 32 bytes wide each.
    PutText(&v, 16, "ab");
    PutText(&v, 48, "cd");
    EXPECT_EQ(Describe(v), "sent record 176 bytes: magic 225, length 176, command 306 (count), value 0\n"
                           "  client1 \"ab\", client2 \"cd\"\n");
    // The value word is printed as signed, so the stored FF FF FF FF has to come out as -1. Empty
    // slots are still printed, as empty quotes.
    const Bytes vReply = Record(306, -1, 176);
    EXPECT_EQ(Describe(vReply, "received"),
              "received record 176 bytes: magic 225, length 176, command 306 (count), value -1\n"
              "  client1 \"\", client2 \"\"\n");
}

TEST(WireDumpRecord, ListRequestShowsItsTwoWords) {
    Bytes v = Record(307, 0, 176);
    // In a 176-byte list request, offsets 112 and 116 hold two numbers. The same offset holds text
    // in a query request and in the 252-byte reply, so the decoder has to choose the layout by
    // command and length.
    PutU32(&v, 112, 7);
    PutU32(&v, 116, 20);
    EXPECT_EQ(Describe(v), "sent record 176 bytes: magic 225, length 176, command 307 (list), value 0\n"
                           "  client1 \"\", client2 \"\", list argument 7, second word 20\n");
}

TEST(WireDumpRecord, QueryRequestShowsNameAndIdentifier) {
    Bytes v = Record(308, 0, 176);
    PutText(&v, 80, "cam-east");
    // In the request the identifier sits at 112. In the 252-byte reply that place belongs to the
    // address, and the identifier moves to 188.
    PutText(&v, 112, "ID-0001");
    EXPECT_EQ(Describe(v), "sent record 176 bytes: magic 225, length 176, command 308 (query), value 0\n"
                           "  client1 \"\", client2 \"\", name \"cam-east\", identifier \"ID-0001\"\n");
}

TEST(WireDumpRecord, DeviceReplyShowsEveryField) {
    // List and query replies share one layout behind the 176 common bytes: three words at 176, 180
    // and 184, the identifier at 188 and the time at 220, each text 32 wide, which ends at 252.
    // Unlike the value in the header, the info words are unsigned, so FF FF FF FF prints as
    // 4294967295.
    for (const std::uint32_t dwCommand : {307u, 308u}) {
        Bytes v = Record(dwCommand, 3, 252);
        PutText(&v, 80, "cam-east");
        PutText(&v, 112, "10.0.0.1/8000");
        PutU32(&v, 176, 1);
        PutU32(&v, 180, 0xFFFFFFFFu);
        PutU32(&v, 184, 3);
        PutText(&v, 188, "ID-0001");
        PutText(&v, 220, "2026-12-23 20:00:00");
        const std::string strName = dwCommand == 307 ? "list" : "query";
        EXPECT_EQ(Describe(v, "received"),
                  "received record 252 bytes: magic 225, length 252, command " + std::to_string(dwCommand) + " (" +
                      strName +
                      "), value 3\n"
                      "  client1 \"\", client2 \"\", name \"cam-east\", address \"10.0.0.1/8000\"\n"
                      "  identifier \"ID-0001\", time \"2026-12-23 20:00:00\", info1 1, info2 4294967295, info3 3\n");
    }
}

TEST(WireDumpRecord, SlotsWithoutNulStopAtTheirWidth) {
    Bytes v = Record(306, 0, 176);
    // The byte right behind this slot is the y of client2. A decoder that searched for a NUL
    // without minding the width would print the y as part of client1.
    PutText(&v, 16, std::string(32, 'x')); // client1 filled to its width, no NUL
    PutText(&v, 48, "y");
    EXPECT_EQ(Describe(v), "sent record 176 bytes: magic 225, length 176, command 306 (count), value 0\n"
                           "  client1 \"" +
                               std::string(32, 'x') + "\", client2 \"y\"\n");
}

TEST(WireDumpRecord, VersionReplyShowsItsText) {
    Bytes v = Record(205, 0, 176 + 24);
    PutText(&v, 176, "tavrin-dirserver 3.2.0.0");
    EXPECT_EQ(Describe(v, "received"),
              "received record 200 bytes: magic 225, length 200, command 205 (version), value 0\n"
              "  client1 \"\", client2 \"\"\n"
              "  version \"tavrin-dirserver 3.2.0.0\"\n");
}

TEST(WireDumpRecord, OtherCommandsShowSlotsAndPayload) {
    // For a command it has no name for, the decoder prints the bare number and the general slot
    // names, with the text at 112 called param. What lies past the 176 bytes is the payload, here
    // 180 - 176 = 4 bytes.
    Bytes v = Record(999, 5, 180);
    PutText(&v, 112, "p");
    PutText(&v, 176, "\x01xyz");
    EXPECT_EQ(Describe(v, "received"), "received record 180 bytes: magic 225, length 180, command 999, value 5\n"
                                       "  client1 \"\", client2 \"\", name \"\", param \"p\"\n"
                                       "  payload 4 bytes \"\\x01xyz\"\n");
}

TEST(WireDumpRecord, IncompleteRecordShowsWhatIsThere) {
    Bytes v = Record(307, 1, 252);
    PutText(&v, 80, "cam");
    // The cut happens after the length field was written, so the record still announces 252 and is
    // decoded with the reply layout. Of the name slot 20 bytes remain; the texts that lie wholly
    // past byte 100 print as empty, and the info words are left out.
    v.resize(100);
    EXPECT_EQ(Describe(v, "skipped"),
              "skipped record 252 bytes: magic 225, length 252, command 307 (list), value 1, incomplete: 100 of 252 "
              "bytes\n"
              "  client1 \"\", client2 \"\", name \"cam\", address \"\"\n"
              "  identifier \"\", time \"\"\n");
}

// One input and the kind expected for it; pszWhat appears only in the message of a failed check.
struct ClassifyCase {
    const char* pszWhat;
    Bytes v;
    EUnitKind eKind;
};

TEST(WireDumpClassify, LengthLimitsDecideTheKind) {
    // Only the length field changes while the buffer stays at 20 bytes. Length 1460 must still
    // classify as a frame, so the kind follows from the header alone and not from whether all
    // bytes have arrived.
    auto fnFrameLen = [](std::uint16_t w) {
        Bytes v = Frame(0, "");
        v[6] = static_cast<std::uint8_t>(w);
        v[7] = static_cast<std::uint8_t>(w >> 8);
        return v;
    };
    auto fnRecordLen = [](std::uint32_t dw) {
        Bytes v = Record(306, 0, 176);
        PutU32(&v, 4, dw);
        return v;
    };
    // Each limit is tried on both sides: 20 to 1460 for frames and 176 to 65711 for records are
    // accepted, one less or one more is not. The 7-byte case has the frame magic but only half of
    // the length field, which is too little to decide on a frame.
    const ClassifyCase kCases[] = {
        {"frame length 19", fnFrameLen(19), EUnitKind::Other},
        {"frame length 20", fnFrameLen(20), EUnitKind::Frame},
        {"frame length 1460", fnFrameLen(1460), EUnitKind::Frame},
        {"frame length 1461", fnFrameLen(1461), EUnitKind::Other},
        {"record length 175", fnRecordLen(175), EUnitKind::Other},
        {"record length 176", fnRecordLen(176), EUnitKind::Record},
        {"record length 65711", fnRecordLen(65711), EUnitKind::Record},
        {"record length 65712", fnRecordLen(65712), EUnitKind::Other},
        {"frame magic, 7 bytes", Bytes{0xF1, 0xF5, 0xEA, 0xF5, 0, 0, 20}, EUnitKind::Other},
        {"empty", Bytes{}, EUnitKind::Other},
        {"text", Bytes{'H', 'T', 'T', 'P', '/', '1', '.', '1'}, EUnitKind::Other},
    };
    for (const ClassifyCase& c : kCases)
        EXPECT_EQ(ClassifyUnit(c.v.data(), c.v.size()), c.eKind) << c.pszWhat;
}

TEST(WireDumpOther, BytesThatAreNoUnitArePreviewed) {
    const std::string strHttp = "HTTP/1.1 400 Bad Request\r\n";
    const Bytes v(strHttp.begin(), strHttp.end());
    EXPECT_EQ(Describe(v, "received"), "received 26 bytes, no unit: \"HTTP/1.1 400 Bad Request\\r\\n\"\n");
    // A frame magic with a length past the limit is no unit either.
    Bytes vBad = Frame(0, "");
    vBad[6] = 0xB5;
    vBad[7] = 0x05; // 1461
    // The first 30 characters end with the backslash of the first escape, so this pins the
    // wording, the size and the fact that raw bytes follow, without spelling out the whole
    // preview.
    EXPECT_EQ(Describe(vBad, "received").substr(0, 30), "received 20 bytes, no unit: \"\\");
}

TEST(WireDumpOther, LongPreviewsAreCut) {
    const Bytes v(300, 'a');
    // The preview stops after 128 characters, with the dots inside the quotes, while the count in
    // front still gives the full 300.
    EXPECT_EQ(DescribeBytes("skipped", v.data(), v.size(), false),
              "skipped 300 bytes: \"" + std::string(128, 'a') + "...\"\n");
}

TEST(WireDumpOther, SkippedBytesAreNeverDecoded) {
    // This is a complete frame that DescribeUnit would decode. DescribeBytes must show it raw,
    // since the caller has already decided that these bytes were skipped.
    const Bytes v = Frame(0, "AB");
    EXPECT_EQ(DescribeBytes("skipped", v.data(), v.size(), false),
              "skipped 22 bytes: \"\\xf1\\xf5\\xea\\xf5\\x00\\x00\\x16\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00"
              "\\x00\\x00\\x02\\x00AB\"\n");
}

TEST(WireDumpHex, OffsetDumpFollowsTheDecodedLines) {
    // 22 bytes give one full line of 16 and a rest of 6 at offset 0010. The short line is padded
    // so that the text column stays aligned, and a wider gap separates the two groups of eight.
    const Bytes v = Frame(0, "AB");
    EXPECT_EQ(Describe(v, "sent", true),
              "sent frame 22 bytes: magic f1 f5 ea f5, sequence 0, length 22, body length 2\n"
              "  body \"AB\"\n"
              "  0000  f1 f5 ea f5 00 00 16 00  00 00 00 00 00 00 00 00  |................|\n"
              "  0010  00 00 02 00 41 42                                 |....AB|\n");
    EXPECT_EQ(HexDump(nullptr, 0), "");
    // Exactly 16 bytes must not produce an empty second line. 7E is the highest printable ASCII
    // character and appears as itself in the text column; the third argument replaces the default
    // indent.
    const Bytes vSixteen(16, 0x7E);
    EXPECT_EQ(HexDump(vSixteen.data(), vSixteen.size(), "> "),
              "> 0000  7e 7e 7e 7e 7e 7e 7e 7e  7e 7e 7e 7e 7e 7e 7e 7e  |~~~~~~~~~~~~~~~~|\n");
}

TEST(WireDumpText, VisibleTextCutsAtTheLimit) {
    // The dots appear only when something was cut, so a text of exactly the limit stays as it is.
    EXPECT_EQ(VisibleText("abcdef", 3), "abc...");
    EXPECT_EQ(VisibleText("abc", 3), "abc");
    EXPECT_EQ(VisibleText(std::string("\0\x7f\x80", 3)), "\\x00\\x7f\\x80");
}

} // namespace
} // namespace tavrin::wiredump::test

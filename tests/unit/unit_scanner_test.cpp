// The unit scanner on its own: byte strings in, the sequence of units out.
// A sequence is written as "S0:5 F5:25 N30:0": the kind (S skipped, R record,
// F frame, N need more), the offset and the length of each unit in turn.
#include "protocol/unit_scanner.h"
#include "unit_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using tavrin::CUnitScanner;
using tavrin::EScanUnit;
using tavrin::SScanUnit;
using unit::Append;
using unit::Bytes;

std::string UnitText(const SScanUnit& u) {
    const char* pszKind = u.eKind == EScanUnit::Skipped  ? "S"
                          : u.eKind == EScanUnit::Record ? "R"
                          : u.eKind == EScanUnit::Frame  ? "F"
                                                         : "N";
    return pszKind + std::to_string(u.iOffset) + ":" + std::to_string(u.iLength);
}

// Scans a copy of b of exactly its size (so that a read past the end is
// seen by the address sanitizer) up to NeedMore, which must then repeat.
std::string Scan(const Bytes& b) {
    std::unique_ptr<std::uint8_t[]> pCopy(new std::uint8_t[b.size() + (b.empty() ? 1 : 0)]);
    std::copy(b.begin(), b.end(), pCopy.get());
    CUnitScanner scanner(pCopy.get(), static_cast<std::int32_t>(b.size()));
    std::string str;
    for (std::size_t i = 0; i <= b.size() + 1; ++i) {
        const SScanUnit u = scanner.Next();
        str += (str.empty() ? "" : " ") + UnitText(u);
        if (u.eKind == EScanUnit::NeedMore) {
            EXPECT_EQ(scanner.Position(), u.iOffset);
            EXPECT_EQ(UnitText(scanner.Next()), UnitText(u)) << "NeedMore is not repeated";
            return str;
        }
        EXPECT_EQ(scanner.Position(), u.iOffset + u.iLength);
    }
    ADD_FAILURE() << "no NeedMore after " << b.size() + 2 << " units";
    return str;
}

Bytes Garbage(std::size_t n) {
    return Bytes(n, 0x55);
}
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& part : parts)
        Append(b, part);
    return b;
}
// A frame of nTotal bytes (20 to 1460 for a good one).
Bytes Frame(std::size_t nTotal) {
    return unit::PaddedFrame("", nTotal);
}
// A frame header (20 bytes) whose length field says iLength.
Bytes FrameHeader(int iLength) {
    return unit::FrameBytes("", 0, iLength);
}
// A record header (16 bytes) whose length field says dwLength.
Bytes RecordHeader(std::uint32_t dwLength) {
    Bytes b = unit::RecordBytes(176, 308);
    unit::PutLE32(b, 4, dwLength);
    b.resize(16);
    return b;
}

struct SScanCase {
    const char* pszName;
    Bytes bytes;
    const char* pszUnits;
};

void PrintTo(const SScanCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class CUnitScannerTest : public ::testing::TestWithParam<SScanCase> {};

TEST_P(CUnitScannerTest, YieldsTheUnitsInStreamOrder) {
    EXPECT_EQ(Scan(GetParam().bytes), GetParam().pszUnits);
}

const Bytes kFrameAt8 = [] {
    // Eight bytes of a frame header whose length (19) is out of range, then a
    // good frame that begins inside what that header would have covered.
    Bytes b = FrameHeader(19);
    b.resize(8);
    Append(b, Frame(25));
    return b;
}();

INSTANTIATE_TEST_SUITE_P(
    Streams, CUnitScannerTest,
    ::testing::Values(
        // Shorter than a magic word: kept whatever it is.
        SScanCase{"empty", {}, "N0:0"}, SScanCase{"one_byte", {0x00}, "N0:1"},
        SScanCase{"three_bytes_frame_magic", {0xF1, 0xF5, 0xEA}, "N0:3"},
        SScanCase{"three_bytes_record_magic", {0xE1, 0x00, 0x00}, "N0:3"},
        // Garbage: skipped but for the last three bytes, under and over one
        // eight-byte step of the candidate search.
        SScanCase{"four_bytes", Garbage(4), "S0:1 N1:3"}, SScanCase{"seven_bytes", Garbage(7), "S0:4 N4:3"},
        SScanCase{"eight_bytes", Garbage(8), "S0:5 N5:3"}, SScanCase{"seventeen_bytes", Garbage(17), "S0:14 N14:3"},
        // E1 and F1 bytes in garbage are looked at and passed.
        SScanCase{"magic_first_bytes_in_garbage",
                  Cat({{0xE1, 0x01, 0x02, 0x03, 0xF1, 0xF5, 0xEA, 0x00, 0xE1, 0xE1, 0xF1, 0xF1, 0xE1, 0x00, 0x00, 0x01},
                       Frame(22)}),
                  "S0:16 F16:22 N38:0"},
        SScanCase{"candidate_in_the_last_three_bytes", Cat({Garbage(9), {0xE1, 0x00, 0x00}}), "S0:9 N9:3"},
        // Units after garbage, at the very end, back to back.
        SScanCase{"garbage_then_record", Cat({Garbage(11), unit::RecordBytes(176, 307)}), "S0:11 R11:176 N187:0"},
        SScanCase{"garbage_then_frame_at_the_end", Cat({Garbage(5), Frame(25)}), "S0:5 F5:25 N30:0"},
        SScanCase{"units_back_to_back", Cat({unit::RecordBytes(252, 307), Frame(20), unit::RecordBytes(176, 306)}),
                  "R0:252 F252:20 R272:176 N448:0"},
        SScanCase{"frame_then_a_magic_beginning", Cat({Frame(25), {0xE1, 0x00, 0x00}}), "F0:25 N25:3"},
        // The length limits.
        SScanCase{"frame_20", Frame(20), "F0:20 N20:0"}, SScanCase{"frame_1460", Frame(1460), "F0:1460 N1460:0"},
        SScanCase{"frame_1461", Frame(1461), "S0:1458 N1458:3"}, SScanCase{"frame_19", FrameHeader(19), "S0:17 N17:3"},
        SScanCase{"record_176", unit::RecordBytes(176, 0), "R0:176 N176:0"},
        SScanCase{"record_175", Cat({unit::RecordBytes(175, 0), Garbage(5)}), "S0:177 N177:3"},
        SScanCase{"record_175_before_176_bytes_came", unit::RecordBytes(175, 0), "N0:175"},
        SScanCase{"record_65711_announced", Cat({RecordHeader(65711), Garbage(200)}), "N0:216"},
        SScanCase{"record_65712_announced", Cat({RecordHeader(65712), Garbage(200)}), "S0:213 N213:3"},
        // A header with a bad length, then a good unit inside it.
        SScanCase{"bad_frame_length_then_frame_inside", kFrameAt8, "S0:8 F8:25 N33:0"},
        SScanCase{"bad_record_length_then_frame_inside", Cat({RecordHeader(65712), Frame(30), Garbage(170)}),
                  "S0:16 F16:30 S46:167 N213:3"},
        SScanCase{"stray_e1_then_record", Cat({{0xE1}, unit::RecordBytes(176, 306)}), "S0:1 R1:176 N177:0"},
        // A unit that begins but is not complete stops the scan, even over
        // a complete unit inside its announced length.
        SScanCase{"partial_record_over_a_frame", Cat({RecordHeader(300), Frame(30), Garbage(170)}), "N0:216"},
        SScanCase{"partial_frame_over_a_frame", Cat({FrameHeader(1460), Frame(30)}), "N0:50"},
        SScanCase{"frame_header_not_complete", Cat({Garbage(3), {0xF1, 0xF5, 0xEA, 0xF5, 0x00, 0x00}}), "S0:3 N3:6"},
        SScanCase{"record_header_not_complete", Cat({Garbage(2), RecordHeader(9)}), "S0:2 N2:16"}),
    [](const ::testing::TestParamInfo<SScanCase>& info) { return std::string(info.param.pszName); });

TEST(CUnitScannerSplitTest, RecordCutAtEveryByteNeedsMoreUntilComplete) {
    const Bytes record = unit::RecordBytes(252, 307);
    for (std::size_t nCut = 1; nCut < record.size(); ++nCut) {
        const Bytes prefix(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(nCut));
        ASSERT_EQ(Scan(prefix), "N0:" + std::to_string(nCut)) << "cut after " << nCut;
        // Behind garbage: the garbage is skipped, the beginning kept.
        const std::string strAfter = nCut >= 4
                                         ? "S0:5 N5:" + std::to_string(nCut)
                                         : "S0:" + std::to_string(nCut + 2) + " N" + std::to_string(nCut + 2) + ":3";
        ASSERT_EQ(Scan(Cat({Garbage(5), prefix})), strAfter) << "cut after " << nCut;
    }
    EXPECT_EQ(Scan(record), "R0:252 N252:0");
}

TEST(CUnitScannerSplitTest, MagicAtEveryPositionOfTheEightByteStepIsFound) {
    for (std::size_t nGarbage = 0; nGarbage < 24; ++nGarbage) {
        const std::string strGarbage = nGarbage ? "S0:" + std::to_string(nGarbage) + " " : std::string();
        const std::string strAt = std::to_string(nGarbage);
        EXPECT_EQ(Scan(Cat({Garbage(nGarbage), Frame(20)})),
                  strGarbage + "F" + strAt + ":20 N" + std::to_string(nGarbage + 20) + ":0")
            << nGarbage << " bytes of garbage";
        EXPECT_EQ(Scan(Cat({Garbage(nGarbage), unit::RecordBytes(176, 0)})),
                  strGarbage + "R" + strAt + ":176 N" + std::to_string(nGarbage + 176) + ":0")
            << nGarbage << " bytes of garbage";
    }
}

TEST(CUnitScannerSplitTest, NextMagicCandidateStopsAtTheFirstE1OrF1BelowTheLimit) {
    for (std::uint8_t bMagic : {std::uint8_t{0xE1}, std::uint8_t{0xF1}}) {
        for (std::int32_t iAt = 0; iAt < 20; ++iAt) {
            Bytes b = Garbage(20);
            b[static_cast<std::size_t>(iAt)] = bMagic;
            EXPECT_EQ(tavrin::NextMagicCandidate(b.data(), 0, 20), iAt) << "at " << iAt;
            EXPECT_EQ(tavrin::NextMagicCandidate(b.data(), 0, iAt), iAt) << "limit at " << iAt;
            EXPECT_EQ(tavrin::NextMagicCandidate(b.data(), iAt + 1, 20), 20) << "from behind " << iAt;
        }
    }
    // Bytes next to the magic bytes are not taken for them.
    const Bytes near = {0xE0, 0xE2, 0xF0, 0xF2, 0x61, 0x71, 0xE9, 0xF9, 0x1E, 0x1F, 0xE1};
    EXPECT_EQ(tavrin::NextMagicCandidate(near.data(), 0, static_cast<std::int32_t>(near.size())), 10);
}

} // namespace

// Reassembly of the received byte stream and the routing of the units cut out
// of it. Units are observed through their effects: the list callbacks, the
// stored binary reply and the reply event.
#include "unit_support.h"

#include "diag/wire_tap.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using unit::Append;
using unit::Bytes;
using unit::CConnectionTest;
using unit::g_Recorder;
using Events = std::vector<std::string>;

// Reads little-endian, so 2A 00 00 00 gives 42. Each byte is widened to unsigned before the shift,
// which keeps a top byte of 0x80 or more out of a sign bit. The caller must make sure that four
// bytes exist at nOffset.
std::uint32_t GetLE32(const std::vector<std::uint8_t>& b, std::size_t nOffset) {
    return static_cast<std::uint32_t>(b[nOffset]) | static_cast<std::uint32_t>(b[nOffset + 1]) << 8 |
           static_cast<std::uint32_t>(b[nOffset + 2]) << 16 | static_cast<std::uint32_t>(b[nOffset + 3]) << 24;
}

Bytes ListEntryRecord(std::int32_t iCount, const std::string& strName) {
    unit::SDevice dev;
    dev.strName = strName;
    return unit::DeviceRecord(307, iCount, dev);
}

// Outcomes are read as event texts: a device entry gives "D", its count and its name, and a marker
// frame gives "T1:" and its text. Registering the callbacks first is what makes both visible.
class CReassemblyTest : public CConnectionTest {
protected:
    void SetUp() override {
        CConnectionTest::SetUp();
        RegisterListCallbacks();
    }
};

// ---- Units split over chunks ------------------------------------------------

TEST_F(CReassemblyTest, FrameSplitAtEveryByteIsHandedOnOnceWhenComplete) {
    const Bytes frame = unit::MarkerFrame("SPLIT");
    for (std::size_t k = 1; k < frame.size(); ++k) {
        g_Recorder.Clear();
        Feed(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(k)));
        ASSERT_TRUE(g_Recorder.m_vecEvents.empty()) << "handed on after only " << k << " bytes";
        ASSERT_EQ(HeldBytes(), Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(k)));
        Feed(Bytes(frame.begin() + static_cast<std::ptrdiff_t>(k), frame.end()));
        ASSERT_EQ(g_Recorder.m_vecEvents, Events{"T1:SPLIT"}) << "split after byte " << k;
        ASSERT_EQ(tavrin::CClientSockTestAccess::RecvLen(*m_spSock), 0);
    }
}

TEST_F(CReassemblyTest, FrameFedByteByByteIsHandedOnAtItsLastByte) {
    const Bytes frame = unit::MarkerFrame("DRIP");
    for (std::size_t i = 0; i < frame.size(); ++i) {
        Feed(Bytes{frame[i]});
        // One event is due at the last byte and none before it, so handing a unit on early or
        // twice fails at the exact byte.
        const std::size_t nExpected = i + 1 == frame.size() ? 1 : 0;
        ASSERT_EQ(g_Recorder.m_vecEvents.size(), nExpected) << "after byte " << i;
    }
    EXPECT_EQ(g_Recorder.m_vecEvents, Events{"T1:DRIP"});
}

TEST_F(CReassemblyTest, RecordFedByteByByteIsHandedOnAtItsLastByte) {
    const Bytes record = ListEntryRecord(4, "drip");
    for (std::size_t i = 0; i < record.size(); ++i) {
        Feed(Bytes{record[i]});
        const std::size_t nExpected = i + 1 == record.size() ? 1 : 0;
        ASSERT_EQ(g_Recorder.m_vecEvents.size(), nExpected) << "after byte " << i;
    }
    EXPECT_EQ(g_Recorder.m_vecEvents, Events{"D4:drip"});
}

TEST_F(CReassemblyTest, IncompleteTailIsCompactedToTheFront) {
    const Bytes frame = unit::MarkerFrame("TAIL");
    Bytes chunk = ListEntryRecord(1, "first");
    Append(chunk, Bytes(frame.begin(), frame.begin() + 10));
    Feed(chunk);
    EXPECT_EQ(g_Recorder.m_vecEvents, Events{"D1:first"});
    EXPECT_EQ(HeldBytes(), Bytes(frame.begin(), frame.begin() + 10));
    Feed(Bytes(frame.begin() + 10, frame.end()));
    EXPECT_EQ(g_Recorder.m_vecEvents, (Events{"D1:first", "T1:TAIL"}));
    EXPECT_EQ(tavrin::CClientSockTestAccess::RecvLen(*m_spSock), 0);
}

TEST_F(CReassemblyTest, UnitsInOneChunkAreHandedOnInStreamOrder) {
    Bytes chunk = ListEntryRecord(1, "one");
    Append(chunk, unit::MarkerFrame("two"));
    Append(chunk, ListEntryRecord(3, "three"));
    Append(chunk, unit::MarkerFrame("four"));
    ASSERT_LE(chunk.size(), 1460u);
    tavrin::CClientSockTestAccess::OnReceived(*m_spSock, reinterpret_cast<const char*>(chunk.data()),
                                              static_cast<std::int32_t>(chunk.size()));
    EXPECT_EQ(g_Recorder.m_vecEvents, (Events{"D1:one", "T1:two", "D3:three", "T1:four"}));
    EXPECT_EQ(tavrin::CClientSockTestAccess::RecvLen(*m_spSock), 0);
    EXPECT_TRUE(TailIsZero());
}

// ---- Garbage and resynchronisation --------------------------------------------

struct SGarbageCase {
    const char* pszName;
    Bytes prefix;
    // A magic is four bytes long, so the last three bytes of garbage may be the start of one and
    // have to be kept. Five bytes therefore leave 3, while a single byte stays as it is.
    std::int32_t iHeldAlone; // bytes still held when the garbage comes alone
};

void PrintTo(const SGarbageCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class CGarbageTest : public CReassemblyTest, public ::testing::WithParamInterface<SGarbageCase> {};

TEST_P(CGarbageTest, GarbageBeforeAFrameIsSkipped) {
    Bytes stream = GetParam().prefix;
    Append(stream, unit::MarkerFrame("G"));
    Feed(stream);
    EXPECT_EQ(g_Recorder.m_vecEvents, Events{"T1:G"});
    EXPECT_EQ(tavrin::CClientSockTestAccess::RecvLen(*m_spSock), 0);
}

TEST_P(CGarbageTest, GarbageInItsOwnChunkThenTheFrame) {
    Feed(GetParam().prefix);
    EXPECT_EQ(tavrin::CClientSockTestAccess::RecvLen(*m_spSock), GetParam().iHeldAlone);
    Feed(unit::MarkerFrame("G"));
    EXPECT_EQ(g_Recorder.m_vecEvents, Events{"T1:G"});
}

INSTANTIATE_TEST_SUITE_P(
    Prefixes, CGarbageTest,
    ::testing::Values(SGarbageCase{"one_byte", {0x00}, 1}, SGarbageCase{"three_bytes", {0x01, 0x02, 0x03}, 3},
                      SGarbageCase{"five_bytes", {0x10, 0x20, 0x30, 0x40, 0x50}, 3},
                      SGarbageCase{"frame_magic_prefix", {0xF1, 0xF5, 0xEA}, 3},
                      SGarbageCase{"record_magic_prefix", {0xE1, 0x00, 0x00}, 3},
                      SGarbageCase{"repeated_first_bytes", {0xF1, 0xF1, 0xE1, 0xF1, 0xE1, 0xE1, 0xF1}, 3},
                      // A false magic: held while under 20 bytes, then its
                      // length field (EA F1 once the frame follows) is out of range.
                      SGarbageCase{"false_frame_magic", {0xF1, 0xF5, 0xEA, 0xF5, 0xF1, 0xF5, 0xEA}, 7},
                      SGarbageCase{"long_run", Bytes(2000, 0x55), 3}),
    [](const ::testing::TestParamInfo<SGarbageCase>& info) { return std::string(info.param.pszName); });

// With 1457 filler bytes and one to three magic bytes the first feed comes to at most 1460. The
// bytes kept from it are the last three, so a cut after one byte leaves two filler bytes and F1 to
// be joined with the rest.
TEST_F(CReassemblyTest, MagicSplitAcrossChunksAfterGarbageIsFound) {
    const Bytes frame = unit::MarkerFrame("EDGE");
    for (std::size_t nCut = 1; nCut < 4; ++nCut) {
        g_Recorder.Clear();
        Bytes first(1457, 0x55);
        first.insert(first.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(nCut));
        Feed(first);
        Feed(Bytes(frame.begin() + static_cast<std::ptrdiff_t>(nCut), frame.end()));
        EXPECT_EQ(g_Recorder.m_vecEvents, Events{"T1:EDGE"}) << "magic cut after " << nCut << " bytes";
    }
}

// ---- Length fields ---------------------------------------------------------------
//
// A candidate unit begins with a magic and a length field; a marker frame
// ("IN") is nested at offset 8 and, in candidates of at least 245 bytes,
// another one ("PAY") at offset 200. An accepted unit swallows the nested
// markers; a rejected one costs one byte and the markers are found. A marker
// frame ("END") follows every candidate.

struct SLengthCase {
    const char* pszName;
    bool bRecord;
    // The length written into the header, which need not match nTotal, the number of bytes really
    // present.
    std::uint32_t dwDeclared;
    std::size_t nTotal;
    Events expected;
};

void PrintTo(const SLengthCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class CLengthTest : public CReassemblyTest, public ::testing::WithParamInterface<SLengthCase> {};

TEST_P(CLengthTest, LengthFieldDecidesWhetherAUnitStandsThere) {
    const SLengthCase& c = GetParam();
    Bytes candidate(c.nTotal, 0);
    if (c.bRecord) {
        unit::PutLE32(candidate, 0, 225);
        unit::PutLE32(candidate, 4, c.dwDeclared);
    } else {
        candidate[0] = 0xF1;
        candidate[1] = 0xF5;
        candidate[2] = 0xEA;
        candidate[3] = 0xF5;
        candidate[6] = static_cast<std::uint8_t>(c.dwDeclared & 0xFF);
        candidate[7] = static_cast<std::uint8_t>((c.dwDeclared >> 8) & 0xFF);
    }
    const Bytes in = unit::MarkerFrame("IN");
    std::copy(in.begin(), in.end(), candidate.begin() + 8);
    const Bytes pay = unit::MarkerFrame("PAY");
    if (c.nTotal >= 200 + pay.size())
        std::copy(pay.begin(), pay.end(), candidate.begin() + 200);
    Bytes stream = candidate;
    Append(stream, unit::MarkerFrame("END"));
    Feed(stream);
    EXPECT_EQ(g_Recorder.m_vecEvents, c.expected);
    EXPECT_LE(tavrin::CClientSockTestAccess::RecvLen(*m_spSock), 3);
}

INSTANTIATE_TEST_SUITE_P(Frames, CLengthTest,
                         ::testing::Values(SLengthCase{"frame_0", false, 0, 60, {"T1:IN", "T1:END"}},
                                           SLengthCase{"frame_19", false, 19, 60, {"T1:IN", "T1:END"}},
                                           SLengthCase{"frame_20_empty_body", false, 20, 60, {"T1:END"}},
                                           SLengthCase{"frame_1460", false, 1460, 1460, {"T1:END"}},
                                           SLengthCase{"frame_1461", false, 1461, 1461, {"T1:IN", "T1:PAY", "T1:END"}},
                                           SLengthCase{"frame_65535", false, 65535, 60, {"T1:IN", "T1:END"}}),
                         [](const ::testing::TestParamInfo<SLengthCase>& info) {
                             return std::string(info.param.pszName);
                         });

INSTANTIATE_TEST_SUITE_P(Records, CLengthTest,
                         ::testing::Values(SLengthCase{"record_0", true, 0, 176, {"T1:IN", "T1:END"}},
                                           SLengthCase{"record_100", true, 100, 176, {"T1:IN", "T1:END"}},
                                           SLengthCase{"record_175", true, 175, 176, {"T1:IN", "T1:END"}},
                                           SLengthCase{"record_176", true, 176, 176, {"T1:END"}},
                                           SLengthCase{"record_252_with_payload", true, 252, 252, {"T1:END"}},
                                           SLengthCase{"record_65712", true, 65712, 300, {"T1:IN", "T1:PAY", "T1:END"}},
                                           SLengthCase{"record_max_word", true, 0xFFFFFFFFu, 176, {"T1:IN", "T1:END"}}),
                         [](const ::testing::TestParamInfo<SLengthCase>& info) {
                             return std::string(info.param.pszName);
                         });

TEST_F(CReassemblyTest, StrayRecordMagicHoldsBackUnitsUntil176BytesStandBehindIt) {
    // The length field of the stray magic is the frame's magic, out of range.
    Bytes stream = {0xE1, 0x00, 0x00, 0x00};
    Append(stream, unit::MarkerFrame("BEHIND"));
    stream.resize(175, 0);
    Feed(stream);
    EXPECT_TRUE(g_Recorder.m_vecEvents.empty()) << "judged before 176 bytes were held";
    EXPECT_EQ(tavrin::CClientSockTestAccess::RecvLen(*m_spSock), 175);
    Feed(Bytes{0x00});
    EXPECT_EQ(g_Recorder.m_vecEvents, Events{"T1:BEHIND"});
    EXPECT_LE(tavrin::CClientSockTestAccess::RecvLen(*m_spSock), 3);
}

TEST_F(CReassemblyTest, InRangeStrayLengthWaitsForAndSwallowsItsBytes) {
    Bytes stream = unit::RecordBytes(300, 0); // command 0xF5EAF5F1 once the frame is in
    const Bytes inner = unit::MarkerFrame("INNER");
    std::copy(inner.begin(), inner.end(), stream.begin() + 8);
    Feed(Bytes(stream.begin(), stream.begin() + 299));
    EXPECT_EQ(tavrin::CClientSockTestAccess::RecvLen(*m_spSock), 299);
    Feed(Bytes{stream[299]});
    EXPECT_EQ(tavrin::CClientSockTestAccess::RecvLen(*m_spSock), 0);
    Feed(unit::MarkerFrame("NEXT"));
    EXPECT_EQ(g_Recorder.m_vecEvents, Events{"T1:NEXT"});
}

TEST_F(CReassemblyTest, RecordIsExaminedOnlyWhenComplete) {
    tavrin::CClientSockTestAccess::SetExpectedRequest(*m_spSock, unit::ExpectedRequest(306));
    tavrin::CClientSockTestAccess::ArmReplyWait(*m_spSock);
    const Bytes record = unit::RecordBytes(176, 306, 9);
    Feed(Bytes(record.begin(), record.begin() + 100));
    EXPECT_FALSE(tavrin::CClientSockTestAccess::WaitReply(*m_spSock, 0));
    EXPECT_EQ(tavrin::CClientSockTestAccess::RecvLen(*m_spSock), 100);
    Feed(Bytes(record.begin() + 100, record.end()));
    EXPECT_TRUE(tavrin::CClientSockTestAccess::WaitReply(*m_spSock, 0));
    EXPECT_EQ(tavrin::CClientSockTestAccess::RecvLen(*m_spSock), 0);
}

// ---- The wire tap's view of a scan --------------------------------------------------
//
// Each scan taps a skipped run once, as one piece, just before the unit that
// follows it, or at the scan's end when a partial unit or the last three bytes
// follow it; bytes kept for the next chunk are tapped by the scan that
// decides about them.

using TapEvents = std::vector<std::pair<char, Bytes>>; // 'S' skipped, 'R' received

TapEvents g_vecTaps;

void TAVRIN_CALL RecordTap(std::int32_t /*iTag*/, std::int32_t iEvent, const std::uint8_t* pBytes,
                           std::int32_t nBytes) {
    g_vecTaps.emplace_back(iEvent == TAVRIN_WIRE_SKIPPED    ? 'S'
                           : iEvent == TAVRIN_WIRE_RECEIVED ? 'R'
                                                            : '?',
                           Bytes(pBytes, pBytes + nBytes));
}

struct STapCase {
    const char* pszName;
    std::vector<Bytes> chunks;
    TapEvents expected;
};

void PrintTo(const STapCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class CTapTest : public CReassemblyTest, public ::testing::WithParamInterface<STapCase> {
protected:
    void SetUp() override {
        CReassemblyTest::SetUp();
        g_vecTaps.clear();
        tavrin::SetWireTap(&RecordTap);
    }
    void TearDown() override {
        tavrin::SetWireTap(nullptr);
        CReassemblyTest::TearDown();
    }
};

TEST_P(CTapTest, SkippedRunsAreTappedWithTheirBoundariesInStreamOrder) {
    for (const Bytes& chunk : GetParam().chunks)
        Feed(chunk);
    EXPECT_EQ(g_vecTaps, GetParam().expected);
}

Bytes Fill(std::size_t n, std::uint8_t b = 0x55) {
    return Bytes(n, b);
}
Bytes Joined(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& part : parts)
        Append(b, part);
    return b;
}
Bytes Head(const Bytes& b, std::size_t n) {
    return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}
Bytes Tail(const Bytes& b, std::size_t n) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(n), b.end());
}

const Bytes kTapFrame = unit::MarkerFrame("TAP");
const Bytes kTapRecord = ListEntryRecord(2, "tap");
// A frame header whose length field (19) is out of range, cut after 8 bytes.
const Bytes kBadHeader = Head(unit::FrameBytes("", 0, 19), 8);

INSTANTIATE_TEST_SUITE_P(
    Streams, CTapTest,
    ::testing::Values(STapCase{"garbage_unit_garbage_partial_unit",
                               {Joined({Fill(10), kTapFrame, Fill(7), Head(kTapRecord, 100)}), Tail(kTapRecord, 100)},
                               {{'S', Fill(10)}, {'R', kTapFrame}, {'S', Fill(7)}, {'R', kTapRecord}}},
                      STapCase{"garbage_alone_keeps_three_bytes",
                               {Fill(9), kTapFrame},
                               {{'S', Fill(6)}, {'S', Fill(3)}, {'R', kTapFrame}}},
                      STapCase{"garbage_at_the_end_of_a_chunk",
                               {Joined({kTapRecord, Fill(20, 0xE1)}), kTapFrame},
                               {{'R', kTapRecord}, {'S', Fill(17, 0xE1)}, {'S', Fill(3, 0xE1)}, {'R', kTapFrame}}},
                      STapCase{"bad_length_then_a_frame_inside",
                               {Joined({kBadHeader, kTapFrame})},
                               {{'S', kBadHeader}, {'R', kTapFrame}}}),
    [](const ::testing::TestParamInfo<STapCase>& info) { return std::string(info.param.pszName); });

// ---- Overflow of the reassembly buffer -----------------------------------------

struct SOverflowCase {
    std::size_t nHeld;  // bytes of a never-completing record held before the chunk
    std::size_t nChunk; // size of the chunk, one frame
    bool bDropped;
};

void PrintTo(const SOverflowCase& c, std::ostream* pOut) {
    *pOut << c.nHeld << " held + " << c.nChunk << (c.bDropped ? " drops" : " fits");
}

class COverflowTest : public CReassemblyTest, public ::testing::WithParamInterface<SOverflowCase> {};

TEST_P(COverflowTest, ChunkThatDoesNotFitDropsEverythingHeld) {
    const SOverflowCase& c = GetParam();
    tavrin::CClientSockTestAccess::SetExpectedRequest(*m_spSock, unit::ExpectedRequest(205));
    // Non-zero filler (no magic byte in it), so that held bytes left behind
    // by the drop would show in the zero tail.
    Bytes record = unit::RecordBytes(65711, 205);
    std::fill(record.begin() + 16, record.end(), 0x55);
    Feed(Bytes(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(c.nHeld)));
    ASSERT_EQ(static_cast<std::size_t>(tavrin::CClientSockTestAccess::RecvLen(*m_spSock)), c.nHeld);
    const Bytes chunk = unit::PaddedFrame("REGISTER\tNVSLIST\t1\tNEW\n\n\n", c.nChunk);
    tavrin::CClientSockTestAccess::OnReceived(*m_spSock, reinterpret_cast<const char*>(chunk.data()),
                                              static_cast<std::int32_t>(chunk.size()));
    EXPECT_TRUE(TailIsZero());
    if (c.bDropped) {
        EXPECT_EQ(g_Recorder.m_vecEvents, Events{"T1:NEW"}) << "the chunk starts the buffer anew";
        EXPECT_EQ(tavrin::CClientSockTestAccess::RecvLen(*m_spSock), 0);
    } else {
        EXPECT_TRUE(g_Recorder.m_vecEvents.empty()) << "the frame waits behind the incomplete record";
        EXPECT_EQ(static_cast<std::size_t>(tavrin::CClientSockTestAccess::RecvLen(*m_spSock)), c.nHeld + c.nChunk);
        const Bytes held = HeldBytes();
        EXPECT_EQ(Bytes(held.begin(), held.begin() + 8), Bytes(record.begin(), record.begin() + 8));
        EXPECT_EQ(Bytes(held.end() - static_cast<std::ptrdiff_t>(c.nChunk), held.end()), chunk);
    }
    EXPECT_FALSE(tavrin::CClientSockTestAccess::WaitReply(*m_spSock, 0));
}

// The buffer takes 65535 bytes: 64535 + 1000 and 65490 + 45 reach that sum and fit, while one more
// held byte makes 65536 and drops. 45 is the size of the frame without padding, 20 header and 25
// body bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, COverflowTest,
                         ::testing::Values(SOverflowCase{65000, 1000, true}, SOverflowCase{64535, 1000, false},
                                           SOverflowCase{64536, 1000, true}, SOverflowCase{65490, 45, false},
                                           SOverflowCase{65491, 45, true}, SOverflowCase{176, 1460, false}));

TEST_F(CReassemblyTest, RecordOf65535BytesCompletesInAFullBuffer) {
    tavrin::CClientSockTestAccess::SetExpectedRequest(*m_spSock, unit::ExpectedRequest(205));
    tavrin::CClientSockTestAccess::ArmReplyWait(*m_spSock);
    Bytes record = unit::RecordBytes(65535, 205, 7);
    record[200] = 0x11;
    record[65534] = 0x5A;
    Feed(Bytes(record.begin(), record.begin() + 64535));
    EXPECT_FALSE(tavrin::CClientSockTestAccess::WaitReply(*m_spSock, 0));
    tavrin::CClientSockTestAccess::OnReceived(*m_spSock, reinterpret_cast<const char*>(record.data() + 64535), 1000);
    EXPECT_TRUE(TailIsZero());
    ASSERT_TRUE(tavrin::CClientSockTestAccess::WaitReply(*m_spSock, 0));
    const std::vector<std::uint8_t> reply = tavrin::CClientSockTestAccess::HeldDnsReply(*m_spSock);
    ASSERT_GE(reply.size(), 65535u);
    EXPECT_TRUE(std::equal(record.begin(), record.end(), reply.begin()));
    for (std::size_t i = 65535; i < reply.size(); ++i)
        ASSERT_EQ(reply[i], 0) << "reply area not zero behind the record at " << i;
    EXPECT_EQ(tavrin::CClientSockTestAccess::RecvLen(*m_spSock), 0);
}

TEST_F(CReassemblyTest, RecordOf65711BytesIsHeldButNeverCompletes) {
    tavrin::CClientSockTestAccess::SetExpectedRequest(*m_spSock, unit::ExpectedRequest(205));
    tavrin::CClientSockTestAccess::ArmReplyWait(*m_spSock);
    const Bytes record = unit::RecordBytes(65711, 205);
    Feed(Bytes(record.begin(), record.begin() + 1460));
    EXPECT_EQ(tavrin::CClientSockTestAccess::RecvLen(*m_spSock), 1460)
        << "a length of 65711 is valid: the record is held";
    Feed(Bytes(record.begin() + 1460, record.end()));
    EXPECT_FALSE(tavrin::CClientSockTestAccess::WaitReply(*m_spSock, 0));
    EXPECT_LE(tavrin::CClientSockTestAccess::RecvLen(*m_spSock), 3) << "the held part was dropped at the overflow";
    Feed(unit::MarkerFrame("AFTER"));
    EXPECT_EQ(g_Recorder.m_vecEvents, Events{"T1:AFTER"});
}

// ---- Routing of directory records --------------------------------------------------

struct SRouteCase {
    const char* pszName;
    std::uint32_t dwExpected; // 0: no request made yet
    std::uint32_t dwArriving;
    // Full record length: 176 is a bare header, and anything above it is payload.
    std::uint32_t dwLength;
    bool bStored;
};

void PrintTo(const SRouteCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class CRouteTest : public CReassemblyTest, public ::testing::WithParamInterface<SRouteCase> {};

TEST_P(CRouteTest, OnlyTheExpectedCommandIsStoredAndSignalled) {
    const SRouteCase& c = GetParam();
    if (c.dwExpected != 0)
        tavrin::CClientSockTestAccess::SetExpectedRequest(*m_spSock, unit::ExpectedRequest(c.dwExpected));
    tavrin::CClientSockTestAccess::ArmReplyWait(*m_spSock);
    Bytes record = unit::RecordBytes(c.dwLength, c.dwArriving, 0x12345678);
    unit::PutText(record, 16, "client");
    if (c.dwLength > 176)
        unit::PutText(record, 176, "payload text");
    Feed(record);
    EXPECT_EQ(tavrin::CClientSockTestAccess::WaitReply(*m_spSock, 0), c.bStored);
    const std::vector<std::uint8_t> reply = tavrin::CClientSockTestAccess::HeldDnsReply(*m_spSock);
    if (c.bStored) {
        ASSERT_GE(reply.size(), record.size() + 1);
        EXPECT_TRUE(std::equal(record.begin(), record.end(), reply.begin()));
        EXPECT_EQ(reply[record.size()], 0);
    } else {
        EXPECT_NE(GetLE32(reply, 8), c.dwArriving) << "a record nobody expects must not be stored";
    }
    EXPECT_TRUE(g_Recorder.m_vecEvents.empty());
}

INSTANTIATE_TEST_SUITE_P(Commands, CRouteTest,
                         ::testing::Values(SRouteCase{"count_while_query_expected", 308, 306, 176, false},
                                           SRouteCase{"query_while_count_expected", 306, 308, 252, false},
                                           SRouteCase{"count_before_any_request", 0, 306, 176, false},
                                           SRouteCase{"count_expected", 306, 306, 176, true},
                                           SRouteCase{"query_expected", 308, 308, 252, true},
                                           SRouteCase{"version_expected", 205, 205, 200, true}),
                         [](const ::testing::TestParamInfo<SRouteCase>& info) {
                             return std::string(info.param.pszName);
                         });

TEST_F(CReassemblyTest, ListEntryReachesTheCallbackWhileACountIsExpected) {
    tavrin::CClientSockTestAccess::SetExpectedRequest(*m_spSock, unit::ExpectedRequest(306));
    tavrin::CClientSockTestAccess::ArmReplyWait(*m_spSock);
    Feed(ListEntryRecord(5, "cam"));
    EXPECT_EQ(g_Recorder.m_vecEvents, Events{"D5:cam"});
    EXPECT_FALSE(tavrin::CClientSockTestAccess::WaitReply(*m_spSock, 0))
        << "a list entry never signals the reply event";
    EXPECT_NE(tavrin::CClientSockTestAccess::HeldDnsCommand(*m_spSock), 307u);
    // The count reply behind it still reaches the waiting request.
    Feed(unit::RecordBytes(176, 306, 2));
    EXPECT_TRUE(tavrin::CClientSockTestAccess::WaitReply(*m_spSock, 0));
}

TEST_F(CReassemblyTest, LateReplyIsStoredAndSignalsUntilTheNextArm) {
    tavrin::CClientSockTestAccess::SetExpectedRequest(*m_spSock, unit::ExpectedRequest(306));
    tavrin::CClientSockTestAccess::ArmReplyWait(*m_spSock);
    EXPECT_FALSE(tavrin::CClientSockTestAccess::WaitReply(*m_spSock, 0)); // the requester gives up

    Feed(unit::RecordBytes(176, 306, 42));
    EXPECT_EQ(GetLE32(tavrin::CClientSockTestAccess::HeldDnsReply(*m_spSock), 12), 42u)
        << "a late reply is still stored";
    EXPECT_TRUE(tavrin::CClientSockTestAccess::WaitReply(*m_spSock, 0)) << "and still signals";

    Feed(unit::RecordBytes(176, 306, 43));
    tavrin::CClientSockTestAccess::ArmReplyWait(*m_spSock);
    EXPECT_FALSE(tavrin::CClientSockTestAccess::WaitReply(*m_spSock, 0)) << "arming clears the signal of a late reply";

    Feed(unit::RecordBytes(176, 306, 44));
    EXPECT_TRUE(tavrin::CClientSockTestAccess::WaitReply(*m_spSock, 0));
    EXPECT_EQ(GetLE32(tavrin::CClientSockTestAccess::HeldDnsReply(*m_spSock), 12), 44u)
        << "the next request reads its own reply";
}

} // namespace

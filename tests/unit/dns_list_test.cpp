// Device list entries of the binary path: one callback call per 252-byte
// record with command 307, carrying the mapped host record.
#include "unit_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <ostream>
#include <string>
#include <vector>

namespace {

using unit::Bytes;
using unit::CConnectionTest;
using unit::g_Recorder;
using unit::SDevice;
using Events = std::vector<std::string>;

// A field of cbWidth bytes holding n copies of c, zero behind them.
Bytes FilledField(char c, std::size_t n, std::size_t cbWidth) {
    Bytes b(cbWidth, 0);
    std::fill(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n), static_cast<std::uint8_t>(c));
    return b;
}

// Copies the struct as raw memory, so a comparison also covers padding and fields that no test
// names.
Bytes InfoBytes(const NvsDnsInfo& info) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&info);
    return Bytes(p, p + sizeof info);
}

// With the list callbacks registered, each device handed on shows up in g_Recorder as "D", the
// count, a colon and the name.
class CDnsListTest : public CConnectionTest {
protected:
    void SetUp() override {
        CConnectionTest::SetUp();
        RegisterListCallbacks();
    }
    void FeedEntry(std::int32_t iCount, const SDevice& dev) { Feed(unit::DeviceRecord(307, iCount, dev)); }
};

TEST_F(CDnsListTest, EntryIsMappedOntoTheHostRecord) {
    SDevice dev;
    dev.strName = "Cam-East";
    dev.strAddress = "10.1.2.3/8000";
    dev.strId = "ID-0042";
    dev.strTime = "2009-05-06 07:08:09";
    dev.dwInfo1 = 0x11223344;
    dev.dwInfo2 = 0x55667788;
    dev.dwInfo3 = 0x99AABBCC;
    FeedEntry(3, dev);
    ASSERT_EQ(g_Recorder.m_vecEvents, Events{"D3:Cam-East"});

    // The whole 516-byte record: everything not written stays zero.
    Bytes expected(516, 0);
    unit::PutText(expected, 64, "8000");
    unit::PutText(expected, 96, "Cam-East");
    unit::PutLE32(expected, 128, 0x55667788);
    unit::PutText(expected, 132, "ID-0042");
    unit::PutLE32(expected, 268, 0x11223344);
    unit::PutLE32(expected, 272, 0x99AABBCC);
    unit::PutText(expected, 284, "10.1.2.3");
    unit::PutText(expected, 380, "2009-05-06 07:08:09");
    EXPECT_EQ(InfoBytes(g_Recorder.m_vecDnsEntries.at(0)), expected);
    EXPECT_FALSE(tavrin::CClientSockTestAccess::WaitReply(*m_spSock, 0));
}

TEST_F(CDnsListTest, FullSlotsAreCutTo31Characters) {
    SDevice dev;
    dev.strName = std::string(32, 'N'); // fills its slot, runs into the address text
    dev.strAddress = "a/b";
    dev.strId = std::string(32, 'I');   // fills its slot, runs into the time text
    dev.strTime = std::string(32, 'T'); // fills its slot up to the end of the record
    FeedEntry(1, dev);
    ASSERT_EQ(g_Recorder.m_vecDnsEntries.size(), 1u);
    const NvsDnsInfo& info = g_Recorder.m_vecDnsEntries[0];
    EXPECT_EQ(Bytes(info.szName, info.szName + 32), FilledField('N', 31, 32));
    // The id field is 64 bytes wide, so this cut at 31 comes from the 32-byte slot in the record
    // and not from the size of the destination.
    EXPECT_EQ(Bytes(info.szId, info.szId + 64), FilledField('I', 31, 64));
    EXPECT_EQ(Bytes(info.szTime, info.szTime + 32), FilledField('T', 31, 32));
}

struct SAddressCase {
    const char* pszName;
    std::string strAddress;
    std::string strPart1;
    std::string strPart2;
};

void PrintTo(const SAddressCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class CAddressSplitTest : public CDnsListTest, public ::testing::WithParamInterface<SAddressCase> {};

// Both 32-byte fields are compared whole, so leftovers behind a short part fail the test as well.
TEST_P(CAddressSplitTest, AddressIsSplitAtTheFirstSlash) {
    const SAddressCase& c = GetParam();
    SDevice dev;
    dev.strName = "dev";
    dev.strAddress = c.strAddress;
    FeedEntry(1, dev);
    ASSERT_EQ(g_Recorder.m_vecDnsEntries.size(), 1u);
    const NvsDnsInfo& info = g_Recorder.m_vecDnsEntries[0];
    Bytes part1(32, 0), part2(32, 0);
    unit::PutText(part1, 0, c.strPart1);
    unit::PutText(part2, 0, c.strPart2);
    EXPECT_EQ(Bytes(info.szAddrPart1, info.szAddrPart1 + 32), part1);
    EXPECT_EQ(Bytes(info.szAddrPart2, info.szAddrPart2 + 32), part2);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CAddressSplitTest,
    ::testing::Values(SAddressCase{"two_parts", "abc/de", "abc", "de"}, SAddressCase{"no_slash", "abc", "", ""},
                      SAddressCase{"empty", "", "", ""}, SAddressCase{"leading_slash", "/de", "", "de"},
                      SAddressCase{"trailing_slash", "abc/", "abc", ""},
                      SAddressCase{"first_slash_only", "a/b/c", "a", "b/c"},
                      SAddressCase{"long_first_part", "ABCDEFGHIJKLMNOPQRST/de", "ABCDEFGHIJKLMNO", "de"},
                      SAddressCase{"long_second_part", "ab/ABCDEFGHIJKLMNOPQRST", "ab", "ABCDEFGHIJKLMNO"}),
    [](const ::testing::TestParamInfo<SAddressCase>& info) { return std::string(info.param.pszName); });

// The extremes show that the count is handled as a signed 32-bit value and that zero or negative
// counts do not suppress the call.
TEST_F(CDnsListTest, CountIsPassedThroughUnchanged) {
    SDevice dev;
    dev.strName = "x";
    for (std::int32_t iCount : {0, -1, 1, INT32_MAX, INT32_MIN})
        FeedEntry(iCount, dev);
    EXPECT_EQ(g_Recorder.m_vecEvents, (Events{"D0:x", "D-1:x", "D1:x", "D2147483647:x", "D-2147483648:x"}));
}

class CEntryLengthTest : public CDnsListTest, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(CEntryLengthTest, OnlyA252ByteRecordCarriesADevice) {
    Bytes record = unit::RecordBytes(GetParam(), 307, 1);
    unit::PutText(record, 80, "dev");
    Feed(record);
    EXPECT_EQ(tavrin::CClientSockTestAccess::RecvLen(*m_spSock), 0) << "the record is consumed either way";
    EXPECT_EQ(g_Recorder.m_vecEvents, GetParam() == 252 ? Events{"D1:dev"} : Events{});
    EXPECT_FALSE(tavrin::CClientSockTestAccess::WaitReply(*m_spSock, 0));
}

INSTANTIATE_TEST_SUITE_P(Lengths, CEntryLengthTest, ::testing::Values(176u, 251u, 252u, 253u, 600u));

TEST_F(CDnsListTest, WithoutCallbackEntriesAreDropped) {
    tavrin::CClientSockTestAccess::DnsList(*m_spSock).store(nullptr);
    SDevice dev;
    dev.strName = "x";
    FeedEntry(1, dev);
    EXPECT_TRUE(g_Recorder.m_vecEvents.empty());
    EXPECT_FALSE(tavrin::CClientSockTestAccess::WaitReply(*m_spSock, 0));
    EXPECT_EQ(tavrin::CClientSockTestAccess::RecvLen(*m_spSock), 0);
}

} // namespace

// The text reply handler: count replies, list replies, other replies, and the
// field array, both called directly and reached through the received stream.
#include "unit_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <ostream>
#include <string>
#include <vector>

namespace {

using unit::Bytes;
using unit::CConnectionTest;
using unit::g_Recorder;
using Events = std::vector<std::string>;
using namespace std::string_literals;

// "YYYY-MM-DD hh:mm:ss"
bool IsStamp(std::string_view sv) {
    // In the shape a 'd' accepts one digit and every other character must match itself. Taking 1
    // off sizeof drops the closing NUL, so a stamp has exactly 19 characters.
    static const char s_szShape[] = "dddd-dd-dd dd:dd:dd";
    if (sv.size() != sizeof s_szShape - 1)
        return false;
    for (std::size_t i = 0; i < sv.size(); ++i) {
        // isdigit is undefined for negative values, which a plain char above 127 can have, hence
        // the cast.
        const bool bDigit = std::isdigit(static_cast<unsigned char>(sv[i])) != 0;
        if (s_szShape[i] == 'd' ? !bDigit : sv[i] != s_szShape[i])
            return false;
    }
    return true;
}

class CTextReplyTest : public CConnectionTest {
protected:
    // The log file holds exactly one entry with this message.
    void ExpectSingleLogEntry(const std::string& strMessage) {
        const std::string strLog = unit::ReadFile(m_LogPath);
        // 22 is the 19 character stamp plus the three characters "\t:\t". "ProcessCommandF9EA
        // error 1" has 26 characters, so its log must have 48; a second entry or a trailing line
        // feed would break the equality. The assert also keeps the substr calls below from
        // starting past the end of a short log.
        ASSERT_EQ(strLog.size(), 22 + strMessage.size()) << "log: " << strLog;
        EXPECT_TRUE(IsStamp(std::string_view(strLog).substr(0, 19))) << strLog;
        EXPECT_EQ(strLog.substr(19), "\t:\t" + strMessage);
    }
    void ExpectNoLogEntry() { EXPECT_EQ(unit::ReadFile(m_LogPath), ""); }

    tavrin::TextReplyResult ProcessBody(const std::string& strBody) { return Process(unit::FrameBytes(strBody)); }
};

// ---- Replies other than lists -----------------------------------------------------

struct SReplyCase {
    const char* pszName;
    // A std::string and not a char pointer, because one case carries a NUL inside the body and its
    // length must survive.
    std::string strBody;
    std::int32_t iCount; // m_iNvsCount afterwards; -1: untouched since the count wait was armed
    // When true, iCount is also the value expected from HeldCount, and WaitCount(0) must give 0.
    // When false, they must give -1 and -2.
    bool bCountEvent;
    bool bReplyEvent;
    std::string strField0;
};

void PrintTo(const SReplyCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class CReplyTest : public CTextReplyTest, public ::testing::WithParamInterface<SReplyCase> {
protected:
    void Check(tavrin::CClientSock& sock, const char* pszPath) {
        const SReplyCase& c = GetParam();
        EXPECT_EQ(tavrin::CClientSockTestAccess::NvsCount(sock), c.iCount) << pszPath;
        EXPECT_EQ(tavrin::CClientSockTestAccess::HeldCount(sock), c.bCountEvent ? c.iCount : -1) << pszPath;
        EXPECT_EQ(tavrin::CClientSockTestAccess::WaitCount(sock, 0), c.bCountEvent ? 0 : -2) << pszPath;
        EXPECT_EQ(tavrin::CClientSockTestAccess::WaitReply(sock, 0), c.bReplyEvent) << pszPath;
        EXPECT_EQ(tavrin::CClientSockTestAccess::Fields(sock).GetAt(0), c.strField0) << pszPath;
        EXPECT_TRUE(g_Recorder.m_vecEvents.empty()) << pszPath;
    }
};

TEST_P(CReplyTest, HandledDirectly) {
    RegisterListCallbacks();
    tavrin::CClientSockTestAccess::ArmReplyWait(*m_spSock);
    tavrin::CClientSockTestAccess::ArmCountWait(*m_spSock);
    EXPECT_EQ(ProcessBody(GetParam().strBody), tavrin::TextReplyResult::Handled);
    Check(*m_spSock, "direct");
}

TEST_P(CReplyTest, HandledThroughTheStream) {
    RegisterListCallbacks();
    tavrin::CClientSockTestAccess::ArmReplyWait(*m_spSock);
    tavrin::CClientSockTestAccess::ArmCountWait(*m_spSock);
    Feed(unit::FrameBytes(GetParam().strBody));
    EXPECT_EQ(tavrin::CClientSockTestAccess::RecvLen(*m_spSock), 0);
    Check(*m_spSock, "stream");
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, CReplyTest,
    ::testing::Values(
        SReplyCase{"count", "REGISTER\tNVSNUM\t17\n\n\n", 17, true, true, "REGISTER"},
        SReplyCase{"count_without_digits", "REGISTER\tNVSNUM\tabc\n\n\n", 0, true, true, "REGISTER"},
        SReplyCase{"count_field_missing", "REGISTER\tNVSNUM\n\n\n", 0, true, true, "REGISTER"},
        SReplyCase{"count_strtol_rules", "REGISTER\tNVSNUM\t  -12xyz\n\n\n", -12, true, true, "REGISTER"},
        SReplyCase{"count_clamped", "REGISTER\tNVSNUM\t99999999999\n\n\n", INT32_MAX, true, true, "REGISTER"},
        SReplyCase{"only_first_command", "REGISTER\tNVSNUM\t5\n\n\nREGISTER\tNVSNUM\t6\n\n\n", 5, true, true,
                   "REGISTER"},
        SReplyCase{"first_terminator_ends_the_command", "REGISTER\tNVSNUM\n\n\nREGISTER\tNVSNUM\t6\n\n\n", 0, true,
                   true, "REGISTER"},
        SReplyCase{"terminator_cuts_the_field", "REGISTER\tNVSNUM\t8\n\n\n9", 8, true, true, "REGISTER"},
        SReplyCase{"no_terminator", "REGISTER\tNVSNUM\t4", 4, true, true, "REGISTER"},
        SReplyCase{"nul_ends_the_body", "REGISTER\tNVSNUM\0\t5\n\n\n"s, 0, true, true, "REGISTER"},
        SReplyCase{"fields_counted_by_position", "REGISTER\t\tNVSNUM\t9\n\n\n", -1, false, true, "REGISTER"},
        SReplyCase{"other_reply_kind", "REGISTER\tGETNVSBYID\ta;b;3\n\n\n", -1, false, true, "REGISTER"},
        SReplyCase{"kind_is_case_sensitive", "REGISTER\tnvsnum\t3\n\n\n", -1, false, true, "REGISTER"},
        SReplyCase{"client_frame", "CLIENT\tNVSNUM\t3\n\n\n", -1, false, false, "CLIENT"},
        SReplyCase{"register_is_case_sensitive", "register\tNVSNUM\t3\n\n\n", -1, false, false, "register"},
        SReplyCase{"empty_body", "", -1, false, false, ""}),
    [](const ::testing::TestParamInfo<SReplyCase>& info) { return std::string(info.param.pszName); });

TEST_F(CTextReplyTest, ReplyFieldsAreHeldForTheWaitingRequest) {
    tavrin::CClientSockTestAccess::ArmReplyWait(*m_spSock);
    ASSERT_EQ(ProcessBody("REGISTER\tCONNECTINFO\tx\ty\tz\thost-1\t8000\n\n\n"), tavrin::TextReplyResult::Handled);
    EXPECT_EQ(tavrin::CClientSockTestAccess::HeldTextField(*m_spSock, 1), "CONNECTINFO");
    EXPECT_EQ(tavrin::CClientSockTestAccess::HeldTextField(*m_spSock, 5), "host-1");
    EXPECT_EQ(tavrin::CClientSockTestAccess::HeldTextField(*m_spSock, 6), "8000");
}

TEST_F(CTextReplyTest, EveryFrameRewritesTheLeadingFields) {
    ASSERT_EQ(ProcessBody("REGISTER\tNVSNUM\t17\tEXTRA\n\n\n"), tavrin::TextReplyResult::Handled);
    ASSERT_EQ(tavrin::CClientSockTestAccess::NvsCount(*m_spSock), 17);
    ASSERT_EQ(ProcessBody("REGISTER\tNVSNUM\n\n\n"), tavrin::TextReplyResult::Handled);
    EXPECT_EQ(tavrin::CClientSockTestAccess::NvsCount(*m_spSock), 0) << "a count left by the previous frame was read";
    EXPECT_EQ(tavrin::CClientSockTestAccess::Fields(*m_spSock).GetAt(2), "");
    EXPECT_EQ(tavrin::CClientSockTestAccess::Fields(*m_spSock).GetAt(3), "");
}

TEST_F(CTextReplyTest, ShortFrameIsLoggedAndChangesNothing) {
    tavrin::CClientSockTestAccess::Fields(*m_spSock).SetAt(0, "before");
    tavrin::CClientSockTestAccess::ArmReplyWait(*m_spSock);
    const Bytes frame = unit::FrameBytes("REGISTER\tNVSNUM\t3");
    EXPECT_EQ(tavrin::CClientSockTestAccess::ProcessCommandF9EA(*m_spSock, frame.data(), 19),
              tavrin::TextReplyResult::TooShort);
    EXPECT_EQ(tavrin::CClientSockTestAccess::Fields(*m_spSock).GetAt(0), "before");
    EXPECT_EQ(tavrin::CClientSockTestAccess::NvsCount(*m_spSock), 0);
    EXPECT_FALSE(tavrin::CClientSockTestAccess::WaitReply(*m_spSock, 0));
    ExpectSingleLogEntry("ProcessCommandF9EA error 1");
}

// ---- List replies -------------------------------------------------------------------

std::string ListBody(const std::string& strCount, const std::vector<std::string>& vecEntries) {
    // The count is text of its own and is not derived from the entries, so a test can announce
    // more or fewer than it sends. ListBody("2", {"a;b;7;c;d;8"}) gives
    // "REGISTER\tNVSLIST\t2\ta;b;7;c;d;8\n\n\n", which claims two entries and holds one.
    std::string strBody = "REGISTER\tNVSLIST\t" + strCount;
    for (const std::string& strEntry : vecEntries)
        strBody += "\t" + strEntry;
    return strBody + "\n\n\n";
}

// Comparing raw bytes also covers what a string comparison skips: the bytes behind each NUL and
// the reserved member.
Bytes EntryBytes(const NvsTextEntry& e) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&e);
    return Bytes(p, p + sizeof e);
}

class CListReplyTest : public CTextReplyTest {
protected:
    void SetUp() override {
        CTextReplyTest::SetUp();
        RegisterListCallbacks();
        tavrin::CClientSockTestAccess::ArmReplyWait(*m_spSock);
        tavrin::CClientSockTestAccess::ArmCountWait(*m_spSock);
    }
    void ExpectNoEventSet() {
        EXPECT_FALSE(tavrin::CClientSockTestAccess::WaitReply(*m_spSock, 0)) << "a list reply sets no event";
        EXPECT_EQ(tavrin::CClientSockTestAccess::WaitCount(*m_spSock, 0), -2);
    }
};

TEST_F(CListReplyTest, ZeroEntriesCallsBackWithNullRecords) {
    EXPECT_EQ(ProcessBody(ListBody("0", {})), tavrin::TextReplyResult::Handled);
    EXPECT_EQ(g_Recorder.m_vecEvents, Events{"T0:null"});
    ExpectNoEventSet();
}

TEST_F(CListReplyTest, EntryItemsLandAtTheirOffsets) {
    EXPECT_EQ(ProcessBody(ListBody("2", {"a;b;7;c;d;8"})), tavrin::TextReplyResult::Handled);
    ASSERT_EQ(g_Recorder.m_vecEvents, Events{"T2:a"});
    Bytes expected(204, 0);
    expected[0] = 'a';
    expected[32] = 'b';
    expected[64] = 7;
    expected[68] = 'c';
    expected[100] = 8;
    expected[108] = 'd';
    const auto& arrEntries = g_Recorder.m_vecTextEntries.at(0);
    EXPECT_EQ(EntryBytes(arrEntries[0]), expected);
    for (std::size_t k = 1; k < arrEntries.size(); ++k)
        EXPECT_EQ(EntryBytes(arrEntries[k]), Bytes(204, 0)) << "record " << k << " must stay zero";
    ExpectNoEventSet();
}

TEST_F(CListReplyTest, ItemsAreCutMissingOnesEmptyExtraOnesIgnored) {
    const std::string strLong(40, 'L');
    EXPECT_EQ(ProcessBody(ListBody("3", {strLong + ";x", "p;q; -12x;r;s;+5;extra;more", "only"})),
              tavrin::TextReplyResult::Handled);
    ASSERT_EQ(g_Recorder.m_vecTextEntries.size(), 1u);
    const auto& arrEntries = g_Recorder.m_vecTextEntries[0];

    Bytes first(204, 0);
    std::fill(first.begin(), first.begin() + 31, 'L'); // 31 characters and a NUL
    first[32] = 'x';
    EXPECT_EQ(EntryBytes(arrEntries[0]), first);

    EXPECT_STREQ(arrEntries[1].szItem0, "p");
    EXPECT_STREQ(arrEntries[1].szItem1, "q");
    EXPECT_EQ(arrEntries[1].iItem2, -12);
    EXPECT_STREQ(arrEntries[1].szItem3, "r");
    EXPECT_STREQ(arrEntries[1].szItem4, "s");
    EXPECT_EQ(arrEntries[1].iItem5, 5);
    EXPECT_EQ(arrEntries[1].iReserved, 0);

    Bytes third(204, 0);
    unit::PutText(third, 0, "only");
    EXPECT_EQ(EntryBytes(arrEntries[2]), third);
}

TEST_F(CListReplyTest, EightEntriesAreTheMost) {
    std::vector<std::string> vecEntries;
    for (int k = 0; k < 8; ++k)
        vecEntries.push_back("n" + std::to_string(k) + ";id;" + std::to_string(k * 10) + ";c;d;" + std::to_string(k));
    EXPECT_EQ(ProcessBody(ListBody("8", vecEntries)), tavrin::TextReplyResult::Handled);
    ASSERT_EQ(g_Recorder.m_vecTextEntries.size(), 1u);
    for (int k = 0; k < 8; ++k) {
        const NvsTextEntry& e = g_Recorder.m_vecTextEntries[0][static_cast<std::size_t>(k)];
        EXPECT_EQ(std::string(e.szItem0), "n" + std::to_string(k));
        EXPECT_EQ(e.iItem2, k * 10);
        EXPECT_EQ(e.iItem5, k);
    }
    ExpectNoLogEntry();
}

struct SOverCountCase {
    const char* pszCount;
    // The count as the number rule reads it, not as it was sent: 99999999999 is clamped to
    // 2147483647 before it is logged.
    const char* pszLogged;
};

void PrintTo(const SOverCountCase& c, std::ostream* pOut) {
    *pOut << "count " << c.pszCount;
}

class CListOverCountTest : public CListReplyTest, public ::testing::WithParamInterface<SOverCountCase> {};

TEST_P(CListOverCountTest, MoreThanEightEntriesIsLoggedAndDropped) {
    std::vector<std::string> vecEntries(9, "a;b;1;c;d;2");
    EXPECT_EQ(ProcessBody(ListBody(GetParam().pszCount, vecEntries)), tavrin::TextReplyResult::TooManyEntries);
    EXPECT_TRUE(g_Recorder.m_vecEvents.empty());
    ExpectSingleLogEntry(std::string("ProcessCommandF9EA error 2,num=") + GetParam().pszLogged);
    ExpectNoEventSet();
}

INSTANTIATE_TEST_SUITE_P(Counts, CListOverCountTest,
                         ::testing::Values(SOverCountCase{"9", "9"}, SOverCountCase{"123", "123"},
                                           SOverCountCase{"99999999999", "2147483647"}));

TEST_F(CListReplyTest, NegativeCountCallsBackWithEightZeroRecords) {
    EXPECT_EQ(ProcessBody(ListBody("-3", {"a;b;1;c;d;2"})), tavrin::TextReplyResult::Handled);
    ASSERT_EQ(g_Recorder.m_vecEvents, Events{"T-3:"});
    for (const NvsTextEntry& e : g_Recorder.m_vecTextEntries.at(0))
        EXPECT_EQ(EntryBytes(e), Bytes(204, 0));
}

TEST_F(CListReplyTest, WithoutCallbackTheReplyIsDropped) {
    tavrin::CClientSockTestAccess::TextList(*m_spSock).store(nullptr);
    EXPECT_EQ(ProcessBody(ListBody("1", {"a;b;1;c;d;2"})), tavrin::TextReplyResult::NoListTaker);
    EXPECT_EQ(ProcessBody(ListBody("9", std::vector<std::string>(9, "x"))), tavrin::TextReplyResult::NoListTaker)
        << "dropped before the count is judged";
    EXPECT_TRUE(g_Recorder.m_vecEvents.empty());
    ExpectNoLogEntry();
    ExpectNoEventSet();
}

TEST_F(CListReplyTest, ListRepliesThroughTheStreamInOrder) {
    Bytes stream = unit::FrameBytes(ListBody("1", {"first;b;1;c;d;2"}));
    unit::Append(stream, unit::FrameBytes(ListBody("0", {})));
    unit::Append(stream, unit::FrameBytes(ListBody("2", {"third;b;1;c;d;2", "fourth"})));
    Feed(stream, 7);
    // The extra parentheses keep the preprocessor from taking the commas inside the braces as
    // macro arguments.
    EXPECT_EQ(g_Recorder.m_vecEvents, (Events{"T1:first", "T0:null", "T2:third"}));
    ASSERT_EQ(g_Recorder.m_vecTextEntries.size(), 3u);
    // The null call for the empty list takes a place in m_vecTextEntries too, so the third reply
    // is at index 2.
    EXPECT_STREQ(g_Recorder.m_vecTextEntries[2][1].szItem0, "fourth");
    ExpectNoEventSet();
}

} // namespace

// The trace object: level-filtered debugger lines and the time-stamped log file.
#include "unit_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using unit::CTempDir;
using unit::ReadFile;

// ---- Debugger lines ----------------------------------------------------------

std::vector<std::string> g_vecDebugLines;

void TAVRIN_CALL CaptureDebugLine(const char* pszText) {
    g_vecDebugLines.emplace_back(pszText ? pszText : "(null)");
}

// The debug receiver is set through a free function and outlives a single test, so each test
// installs it afresh and takes it out again; otherwise later tests would keep appending to the
// vector.
class CTraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_vecDebugLines.clear();
        Tavrin_SetDebugOutput(&CaptureDebugLine);
    }
    void TearDown() override { Tavrin_SetDebugOutput(nullptr); }
};

// One row of the level table. An empty vecLines means the receiver must not be called at all,
// which differs from being called with an empty text.
struct STraceCase {
    int iLevel;
    std::string strMessage;
    std::vector<std::string> vecLines;
};

void PrintTo(const STraceCase& c, std::ostream* pOut) {
    *pOut << "level " << c.iLevel << ' ' << unit::Escaped(c.strMessage);
}

class CTraceLevelTest : public CTraceTest, public ::testing::WithParamInterface<STraceCase> {};

TEST_P(CTraceLevelTest, OnlyLevelsAboveZeroReachTheDebugger) {
    // The result is 0 for filtered levels too, so a caller cannot tell from it whether a line went
    // out.
    EXPECT_EQ(tavrin::g_TraceLog.Trace(GetParam().strMessage, GetParam().iLevel), 0);
    EXPECT_EQ(g_vecDebugLines, GetParam().vecLines);
}

INSTANTIATE_TEST_SUITE_P(Levels, CTraceLevelTest,
                         ::testing::Values(STraceCase{0, "silent", {}}, STraceCase{-1, "silent", {}},
                                           STraceCase{INT_MIN, "silent", {}},
                                           STraceCase{1, "hello", {"TAVRIN >>hello\n"}},
                                           STraceCase{9, "[[QueryDNS] out", {"TAVRIN >>[[QueryDNS] out\n"}},
                                           STraceCase{INT_MAX, "x", {"TAVRIN >>x\n"}},
                                           STraceCase{1, "", {"TAVRIN >>\n"}}));

TEST_F(CTraceTest, DebugOutPrefixesWithoutLineEnd) {
    EXPECT_EQ(tavrin::g_TraceLog.DebugOut("text"), 0);
    EXPECT_EQ(g_vecDebugLines, std::vector<std::string>{"TAVRIN >>text"});
}

TEST_F(CTraceTest, RemovedReceiverGetsNothing) {
    // Undoes what SetUp installed; the level 1 message below would otherwise be captured.
    Tavrin_SetDebugOutput(nullptr);
    tavrin::g_TraceLog.Trace("gone", 1);
    EXPECT_TRUE(g_vecDebugLines.empty());
}

// ---- Log file ---------------------------------------------------------------------

std::string LocalStamp(std::time_t t) {
    char szBuf[32];
    // localtime returns a pointer to storage that later calls may overwrite, so the result is
    // copied at once.
    std::tm tmLocal = *std::localtime(&t);
    std::strftime(szBuf, sizeof szBuf, "%Y-%m-%d %H:%M:%S", &tmLocal);
    return szBuf;
}

class CLogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_Path = m_Dir / "tavrin.log";
        m_spLog = std::make_unique<tavrin::CTraceLog>();
        m_spLog->SetLogPath(m_Path.string());
    }
    void TearDown() override { m_spLog.reset(); }

    // Splits the file into entries of the given messages, checking that each
    // one is "<stamp>\t:\t<message>" and that nothing lies between them.
    void ExpectEntries(const std::string& strFile, const std::vector<std::string>& vecMessages) {
        std::size_t nPos = 0;
        for (const std::string& strMessage : vecMessages) {
            ASSERT_GE(strFile.size(), nPos + 22 + strMessage.size()) << "file too short: " << strFile;
            const std::string strStamp = strFile.substr(nPos, 19);
            for (std::size_t i = 0; i < 19; ++i) {
                const char c = strStamp[i];
                const bool bOk = (i == 4 || i == 7)     ? c == '-'
                                 : i == 10              ? c == ' '
                                 : (i == 13 || i == 16) ? c == ':'
                                                        : std::isdigit(static_cast<unsigned char>(c)) != 0;
                ASSERT_TRUE(bOk) << "bad time stamp \"" << strStamp << '"';
            }
            EXPECT_EQ(strFile.substr(nPos + 19, 3 + strMessage.size()), "\t:\t" + strMessage);
            nPos += 22 + strMessage.size();
        }
        EXPECT_EQ(nPos, strFile.size()) << "unexpected bytes behind the entries: "
                                        << strFile.substr(std::min(nPos, strFile.size()));
    }

    // Declared before m_spLog and so destroyed after it: the log object is gone before the
    // directory is removed.
    CTempDir m_Dir;
    fs::path m_Path;
    std::unique_ptr<tavrin::CTraceLog> m_spLog;
};

TEST_F(CLogFileTest, EntryIsStampedWithTheLocalTimeAndHasNoLineEnd) {
    const std::string strBefore = LocalStamp(std::time(nullptr));
    EXPECT_EQ(m_spLog->WriteLog("ProcessCommandF9EA error 1"), 0);
    const std::string strAfter = LocalStamp(std::time(nullptr));
    const std::string strFile = ReadFile(m_Path);
    ExpectEntries(strFile, {"ProcessCommandF9EA error 1"});
    const std::string strStamp = strFile.substr(0, 19);
    // Comparing as text is enough, since the fields have fixed width and run from year down to
    // second. Taking the time before and after the write allows for a second passing in between.
    EXPECT_LE(strBefore, strStamp);
    EXPECT_GE(strAfter, strStamp);
}

TEST_F(CLogFileTest, SecondEntryFollowsTheFirstDirectly) {
    m_spLog->WriteLog("first");
    m_spLog->WriteLog("second");
    ExpectEntries(ReadFile(m_Path), {"first", "second"});
}

TEST_F(CLogFileTest, EmptyMessageGivesStampAndSeparatorOnly) {
    m_spLog->WriteLog("");
    const std::string strFile = ReadFile(m_Path);
    EXPECT_EQ(strFile.size(), 22u);
    ExpectEntries(strFile, {""});
}

TEST_F(CLogFileTest, FirstEntryOfAFreshLogEmptiesAnOldFile) {
    m_spLog->WriteLog("old run");
    m_spLog.reset();
    {
        std::ofstream out(m_Path, std::ios::binary | std::ios::app);
        out << std::string(500, 'z');
    }
    tavrin::CTraceLog freshLog;
    freshLog.SetLogPath(m_Path.string());
    // 22 + 7 for "old run" plus 500 filler bytes makes 529: setting the path leaves the file
    // alone, and only the first write empties it. The second write appends, giving 29 + 26 = 55
    // bytes.
    EXPECT_EQ(ReadFile(m_Path).size(), 22u + 7 + 500) << "nothing happens before the first entry";
    freshLog.WriteLog("new run");
    freshLog.WriteLog("more");
    ExpectEntries(ReadFile(m_Path), {"new run", "more"});
}

TEST_F(CLogFileTest, SymbolicLinkAtThePathIsNotFollowed) {
    const fs::path target = m_Dir / "target.txt";
    {
        std::ofstream out(target, std::ios::binary);
        out << "KEEP";
    }
    fs::create_symlink(target, m_Path);
    m_spLog->WriteLog("through the link");
    EXPECT_EQ(ReadFile(target), "KEEP");
    // The link itself must also survive, neither deleted nor replaced by a regular file.
    EXPECT_TRUE(fs::is_symlink(m_Path));

    const fs::path missing = m_Dir / "missing.txt";
    const fs::path dangling = m_Dir / "dangling.log";
    // With a dangling link there is no content to compare, so the sign of following it would be a
    // newly created target.
    fs::create_symlink(missing, dangling);
    m_spLog->SetLogPath(dangling.string());
    m_spLog->WriteLog("through a dangling link");
    EXPECT_FALSE(fs::exists(missing)) << "the link's target must not be created";
}

TEST_F(CLogFileTest, UnwritablePathDropsEntriesAndALaterOpenWorks) {
    fs::create_directory(m_Path); // a directory where the file should be
    m_spLog->WriteLog("dropped 1");
    m_spLog->WriteLog("dropped 2");
    EXPECT_TRUE(fs::is_directory(m_Path));
    EXPECT_TRUE(fs::is_empty(m_Path));

    // fs::remove deletes a directory only when it is empty, which the check above has established.
    // The next write then opens the file without another SetLogPath, and the dropped entries do
    // not reappear.
    fs::remove(m_Path);
    m_spLog->WriteLog("kept");
    ExpectEntries(ReadFile(m_Path), {"kept"});
}

TEST_F(CLogFileTest, MissingDirectoryDropsEntries) {
    m_spLog->SetLogPath((m_Dir / "no" / "such" / "dir.log").string());
    m_spLog->WriteLog("dropped");
    // Checks the topmost missing directory, so creating even part of the path would be noticed.
    EXPECT_FALSE(fs::exists(m_Dir / "no"));
}

// Entries have no line end, so each message closes with ';' to let the scan find where it stops.
// Threads may interleave freely, but each thread's own entries must keep their order.
TEST_F(CLogFileTest, ConcurrentEntriesStayWhole) {
    constexpr int kThreads = 4;
    constexpr int kEntries = 200;
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < kThreads; ++t)
        vecThreads.emplace_back([this, t] {
            for (int i = 0; i < kEntries; ++i)
                m_spLog->WriteLog("thread " + std::to_string(t) + " entry " + std::to_string(i) + ";");
        });
    for (std::thread& th : vecThreads)
        th.join();
    // Whole entries, one after another: each begins right behind the previous one.
    const std::string strFile = ReadFile(m_Path);
    std::size_t nPos = 0;
    std::vector<int> vecNext(kThreads, 0);
    while (nPos < strFile.size()) {
        ASSERT_EQ(strFile.compare(nPos + 19, 3, "\t:\t"), 0) << "entry torn at " << nPos;
        const std::size_t nEnd = strFile.find(';', nPos);
        ASSERT_NE(nEnd, std::string::npos);
        // For "thread 2 entry 17;" the ';' lies 22 + 17 bytes behind nPos, so the length comes out
        // as 17 and the ';' is left off.
        const std::string strMessage = strFile.substr(nPos + 22, nEnd - nPos - 22);
        int iThread = -1, iEntry = -1;
        ASSERT_EQ(std::sscanf(strMessage.c_str(), "thread %d entry %d", &iThread, &iEntry), 2) << strMessage;
        ASSERT_TRUE(iThread >= 0 && iThread < kThreads);
        // vecNext holds the entry number expected next for each thread, so a lost, repeated or
        // swapped entry shows up as a mismatch.
        EXPECT_EQ(iEntry, vecNext[static_cast<std::size_t>(iThread)]++) << "entries of one thread out of order";
        nPos = nEnd + 1;
    }
    // Catches entries missing at the end of a thread's run, which the order check cannot see.
    for (int n : vecNext)
        EXPECT_EQ(n, kEntries);
}

TEST(Timestamp, HasTheNineteenCharacterShape) {
    const std::string strStamp = tavrin::g_TraceLog.Timestamp();
    // Must stop the test on failure, because the index accesses below rely on this length.
    ASSERT_EQ(strStamp.size(), 19u);
    EXPECT_EQ(strStamp[4], '-');
    EXPECT_EQ(strStamp[7], '-');
    EXPECT_EQ(strStamp[10], ' ');
    EXPECT_EQ(strStamp[13], ':');
    EXPECT_EQ(strStamp[16], ':');
}

} // namespace

// Text directory requests against a scripted peer.
#include "fixture.h"

#include <cstring>
#include <map>

using namespace tavrin;
using namespace tavrin::test;

namespace {

// Guards g_vecTextLists, which the library's receive thread fills through RecordTextList while the
// test thread polls it.
std::mutex g_TextMutex;
// One element per callback, in order of arrival: the count as given, and a copy of the entries.
std::vector<std::pair<std::int32_t, std::vector<NvsTextEntry>>> g_vecTextLists;

// Copies eight entries whatever iCount says, so a test can also look at the entries behind the
// ones the reply filled. A null pointer is recorded as an empty vector.
void TAVRIN_CALL RecordTextList(std::int32_t iCount, NvsTextEntry* pEntries) {
    std::lock_guard<std::mutex> lock(g_TextMutex);
    std::vector<NvsTextEntry> v;
    if (pEntries != nullptr)
        v.assign(pEntries, pEntries + 8);
    g_vecTextLists.emplace_back(iCount, v);
}

// Answers a request by its command word.
CTestPeer::Responder ByWord(std::map<std::string, Bytes> mapReplies) {
    return [mapReplies](std::size_t, const Unit& u) {
        if (!u.bFrame)
            return Bytes();
        std::string strBody = u.Body();
        // The word lies between the first tab and the next tab or newline. In
        // "CLIENT\tGETNVSHOSTNUM\tab\tcd" a is 6 and b is 20, so the 13 characters from index 7
        // are looked up.
        std::size_t a = strBody.find('\t');
        std::size_t b = strBody.find_first_of("\t\n", a + 1);
        auto it = mapReplies.find(strBody.substr(a + 1, b - a - 1));
        return it == mapReplies.end() ? Bytes() : it->second;
    };
}

} // namespace

class TextRequestTest : public PeerTest {
protected:
    void SetUp() override {
        PeerTest::SetUp();
        // The list is global and outlives each fixture, so entries of an earlier test must go
        // before this one counts its own.
        std::lock_guard<std::mutex> lock(g_TextMutex);
        g_vecTextLists.clear();
    }
    // Waits until unit nUnit has reached connection 0. If it never does, the empty string makes
    // the caller's comparison fail instead of indexing past the end.
    std::string SentBody(std::size_t nUnit = 0) {
        EXPECT_TRUE(m_Peer.WaitForUnits(0, nUnit + 1));
        auto v = m_Peer.Units(0);
        return nUnit < v.size() ? v[nUnit].Body() : std::string();
    }
};

TEST_F(TextRequestTest, CountSendsItsBodyAndStoresTheCount) {
    m_Peer.SetResponder(ByWord({{"GETNVSHOSTNUM", TextReply({"REGISTER", "NVSNUM", "17"})}}));
    const std::int32_t iTag = LogonReady();
    std::int32_t iCount = 0;
    EXPECT_EQ(Tavrin_GetCount(iTag, "ab", "cd", &iCount, 0), 0);
    EXPECT_EQ(iCount, 17);
    const Bytes sent = m_Peer.Received(0);
    ASSERT_EQ(sent.size(), 20u + 29u);
    EXPECT_EQ(sent, Frame("CLIENT\tGETNVSHOSTNUM\tab\tcd\n\n\n", 0));
    EXPECT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, -7), 0);
    EXPECT_EQ(SentBody(1), "CLIENT\tGETNVSHOSTNUM\t\t\n\n\n"); // 25 bytes
    EXPECT_EQ(m_Peer.Units(0)[1].bytes[4], 1);                 // the second frame carries sequence 1
}

// No responder is set, so the wait runs out with 302. The 123 shows that a failed call does not
// write to the count.
TEST_F(TextRequestTest, CountWithoutReplyTimesOutAndLeavesTheCount) {
    const std::int32_t iTag = LogonReady();
    std::int32_t iCount = 123;
    EXPECT_EQ(Tavrin_GetCount(iTag, "a", "b", &iCount, 0), 302);
    EXPECT_EQ(iCount, 123);
}

TEST_F(TextRequestTest, ListRegistersTheCallbackAndDeliversRecords) {
    m_Peer.SetResponder(ByWord({{"GETNVSHOSTLIST", Concat({TextReply({"REGISTER", "NVSLIST", "2", "a;b;7;c;d;8"}),
                                                           TextReply({"REGISTER", "NVSLIST", "0"})})}}));
    const std::int32_t iTag = LogonReady();
    EXPECT_EQ(Tavrin_GetList(iTag, "u", "p", 99, nullptr, &RecordTextList, 0), 0);
    EXPECT_EQ(SentBody(), "CLIENT\tGETNVSHOSTLIST\tu\tp\n\n\n");
    for (int i = 0; i < 300; ++i) {
        {
            std::lock_guard<std::mutex> lock(g_TextMutex);
            if (g_vecTextLists.size() >= 2)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::mutex> lock(g_TextMutex);
    ASSERT_EQ(g_vecTextLists.size(), 2u);
    EXPECT_EQ(g_vecTextLists[0].first, 2);
    ASSERT_EQ(g_vecTextLists[0].second.size(), 8u);
    const NvsTextEntry& e = g_vecTextLists[0].second[0];
    EXPECT_STREQ(e.szItem0, "a");
    EXPECT_STREQ(e.szItem1, "b");
    EXPECT_EQ(e.iItem2, 7);
    EXPECT_STREQ(e.szItem3, "c");
    EXPECT_STREQ(e.szItem4, "d");
    EXPECT_EQ(e.iItem5, 8);
    NvsTextEntry zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&g_vecTextLists[0].second[1], &zero, sizeof zero), 0);
    EXPECT_EQ(g_vecTextLists[1].first, 0);
    EXPECT_TRUE(g_vecTextLists[1].second.empty()); // count 0: a null pointer
}

TEST_F(TextRequestTest, QueryByIdFillsTheItems) {
    struct Case {
        const char* pszField2;
        const char* pszItem0;
        const char* pszItem1;
        std::int32_t iItem2;
    } const aCases[] = {
        {"name;10.0.0.9;42;extra", "name", "10.0.0.9", 42},
        {"", "", "", 0},
        {"only", "only", "", 0},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszField2);
        m_Peer.SetResponder(ByWord({{"GETNVSBYID", TextReply({"REGISTER", "GETNVSBYID", c.pszField2})}}));
        const std::int32_t iTag = Logon(1);
        NvsTextQuery q;
        // The fill makes an item the library leaves unwritten differ from the expected "" or 0.
        std::memset(&q, 0x33, sizeof q);
        std::strcpy(q.szNvsId, "DEV-7");
        EXPECT_EQ(Tavrin_Query(iTag, nullptr, &q, 0), 0);
        EXPECT_STREQ(q.szItem0, c.pszItem0);
        EXPECT_STREQ(q.szItem1, c.pszItem1);
        EXPECT_EQ(q.iItem2, c.iItem2);
    }
    // Unit 0 of connection 0 is the query of the first case.
    EXPECT_EQ(SentBody(), "CLIENT\tGETNVSBYID\tDEV-7\n\n\n");
}

TEST_F(TextRequestTest, QueryAnsweredByAnotherKindGives304) {
    // The peer answers the query with the reply that belongs to a count request.
    m_Peer.SetResponder(ByWord({{"GETNVSBYID", TextReply({"REGISTER", "NVSNUM", "3"})}}));
    const std::int32_t iTag = LogonReady();
    NvsTextQuery q{};
    std::strcpy(q.szNvsId, "x");
    EXPECT_EQ(Tavrin_Query(iTag, nullptr, &q, 0), 304);
}

TEST_F(TextRequestTest, QueryWithEmptyIdSendsNothing) {
    const std::int32_t iTag = LogonReady();
    NvsTextQuery q{};
    EXPECT_EQ(Tavrin_Query(iTag, nullptr, &q, 0), -1);
    // Gives stray bytes time to arrive, so that the empty check means something.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(m_Peer.Received(0).empty());
}

// Words without a code of their own give 301, and so does a valid answer to another request, such
// as NVSNUM. For CONNECTINFO the results come from fields 5 and 6, counted from REGISTER as 0.
TEST_F(TextRequestTest, ConnectMapsEveryAnswerWord) {
    struct Case {
        std::vector<std::string> vecFields;
        std::int32_t iResult;
    } const aCases[] = {
        {{"REGISTER", "PROXYINVALID"}, 152},
        {{"REGISTER", "USERINVALID"}, 303},
        {{"REGISTER", "FACTORYIDINVALID"}, 304},
        {{"REGISTER", "TIMEOUT"}, 302},
        {{"REGISTER", "SOMETHINGELSE"}, 301},
        {{"REGISTER", "NVSNUM", "4"}, 301},
        {{"REGISTER", "CONNECTINFO", "x", "y", "z", "relay-7", "9001"}, 0},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.vecFields[1]);
        std::string strText;
        for (std::size_t i = 0; i < c.vecFields.size(); ++i)
            strText += (i ? "\t" : "") + c.vecFields[i];
        m_Peer.SetResponder(ByWord({{"CONNECTNVS", Frame(strText + "\n\n\n")}}));
        const std::int32_t iTag = Logon(1);
        NvsConnectRequest req{};
        NvsConnectResult res;
        std::memset(&res, 0x44, sizeof res);
        // Snapshot of the filled result: any answer other than CONNECTINFO must leave the caller's
        // struct unchanged, byte for byte.
        const NvsConnectResult before = res;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(Tavrin_ConnectNVS(iTag, &req, &res), c.iResult);
        // An answer, even "TIMEOUT", ends the wait at once rather than by the 5 s limit.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4000));
        if (c.iResult == 0) {
            EXPECT_STREQ(res.szField5, "relay-7");
            EXPECT_EQ(res.iField6, 9001);
        } else {
            EXPECT_EQ(std::memcmp(&res, &before, sizeof res), 0);
        }
    }
}

// CONNECTINFO without further fields still counts as success, and overwrites the 0x44 fill with ""
// and 0.
TEST_F(TextRequestTest, ConnectBodiesAndBareConnectInfo) {
    m_Peer.SetResponder(ByWord({{"CONNECTNVS", TextReply({"REGISTER", "CONNECTINFO"})}}));
    const std::int32_t iTag = LogonReady();
    NvsConnectRequest req{};
    NvsConnectResult res;
    std::memset(&res, 0x44, sizeof res);
    EXPECT_EQ(Tavrin_ConnectNVS(iTag, &req, &res), 0);
    EXPECT_STREQ(res.szField5, "");
    EXPECT_EQ(res.iField6, 0);
    EXPECT_EQ(SentBody(0), "CLIENT\tCONNECTNVS\t\t\t\t\t\t0\t\n\n\n"); // 28 bytes
    std::strcpy(req.szArg0, "dev");
    std::strcpy(req.szArg1, "user");
    std::strcpy(req.szArg6, "tail");
    req.iArg5 = -5;
    EXPECT_EQ(Tavrin_ConnectNVS(iTag, &req, &res), 0);
    // Unset text arguments keep their place as empty fields, here three between "user" and -5, so
    // later fields do not shift.
    EXPECT_EQ(SentBody(1), "CLIENT\tCONNECTNVS\tdev\tuser\t\t\t\t-5\ttail\n\n\n");
}

TEST_F(TextRequestTest, OverlongCommandIsRefusedAndNothingIsSent) {
    const std::int32_t iTag = LogonReady();
    const std::string strLong(1500, 'x');
    std::int32_t iCount = 0;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Tavrin_GetCount(iTag, strLong.c_str(), "", &iCount, 0), -1);
    EXPECT_EQ(Tavrin_GetList(iTag, strLong.c_str(), "", 0, nullptr, &RecordTextList, 0), -1);
    // Both refusals come back without sitting out a reply wait.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4000));
    // The longest text that still fits goes out.
    const std::string strFits(1440 - std::strlen("CLIENT\tGETNVSHOSTLIST\t\t\n\n\n"), 'y');
    EXPECT_EQ(Tavrin_GetList(iTag, strFits.c_str(), "", 0, nullptr, &RecordTextList, 0), 0);
    ASSERT_TRUE(m_Peer.WaitForUnits(0, 1));
    // This is the total for the connection, so it also shows that the two refused commands sent
    // nothing.
    EXPECT_EQ(m_Peer.Received(0).size(), 1460u);
}

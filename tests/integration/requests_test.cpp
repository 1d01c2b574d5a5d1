// Binary directory requests (records 205, 306, 307, 308) against a scripted peer.
#include "fixture.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

using namespace tavrin;
using namespace tavrin::test;

namespace {

// Guards g_vecDnsEntries, which the list callback fills while a test body polls its size. The
// callback gets no context argument, so its results have to go to globals that the tests read
// back.
std::mutex g_ListMutex;
std::vector<std::pair<std::int32_t, NvsDnsInfo>> g_vecDnsEntries;

// Stores a copy of the entry, so the later checks don't depend on how long the library keeps pInfo
// valid. Appending under the lock makes the vector order the order of the calls. pInfo must not be
// null.
void TAVRIN_CALL RecordDnsEntry(std::int32_t iCount, NvsDnsInfo* pInfo) {
    std::lock_guard<std::mutex> lock(g_ListMutex);
    g_vecDnsEntries.emplace_back(iCount, *pInfo);
}

// Takes the lock itself, and g_ListMutex is not recursive, so a caller must not hold it already.
// The list test therefore locks only after its wait is over.
std::size_t DnsEntryCount() {
    std::lock_guard<std::mutex> lock(g_ListMutex);
    return g_vecDnsEntries.size();
}

// Tests the condition before each 5 ms sleep and once more after the last one: 3000 ms gives up to
// 600 rounds plus the final check. With iMs below 5 the loop is skipped and fn runs just once. fn
// must bear being called repeatedly.
bool WaitFor(const std::function<bool()>& fn, int iMs = 3000) {
    for (int i = 0; i < iMs / 5; ++i) {
        if (fn())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return fn();
}

// Builds the complete expected record, so that one comparison also covers the bytes around the two
// texts. The texts go in as given: the caller passes them already cut.
Bytes CountRequestBytes(const std::string& c1, const std::string& c2) {
    Bytes b = Record(306, 0);
    PutText(b, 16, c1);
    PutText(b, 48, c2);
    return b;
}

} // namespace

class BinaryRequestTest : public PeerTest {
protected:
    // The vector outlives a single test. Without the clearing, entries of an earlier test would
    // count towards the three that the list test waits for.
    void SetUp() override {
        PeerTest::SetUp();
        std::lock_guard<std::mutex> lock(g_ListMutex);
        g_vecDnsEntries.clear();
    }
};

TEST_F(BinaryRequestTest, CountRequestIsByteExactAndReturnsTheValue) {
    // The count travels in the second argument of Record. A value of -1 shows that a negative
    // count reaches the caller unchanged and is not taken for an error, as the call still returns
    // 0.
    m_Peer.SetResponder([](std::size_t, const Unit& u) { return u.bFrame ? Bytes() : Record(306, -1); });
    const std::int32_t iTag = LogonReady();
    // A start value that the server never sends, so an output left unwritten would be noticed.
    std::int32_t iCount = 99;
    EXPECT_EQ(Tavrin_GetCount(iTag, "abcdefghijklmnopqrst", "xy", &iCount, 5), 0);
    EXPECT_EQ(iCount, -1);
    const Bytes sent = m_Peer.Received(0);
    ASSERT_EQ(sent.size(), 176u);
    // The numbers are little-endian: B0 is 176, the size checked above, and 32 01 is 0x0132, the
    // command 306.
    const Bytes head = {0xE1, 0, 0, 0, 0xB0, 0, 0, 0, 0x32, 0x01, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), sent.begin()));
    EXPECT_EQ(sent, CountRequestBytes("abcdefghijklmno", "xy")); // client texts cut to 15
}

TEST_F(BinaryRequestTest, ListRequestCarriesItsArgumentAndDeliversEntriesInOrder) {
    m_Peer.SetResponder([](std::size_t, const Unit& u) {
        if (u.bFrame || u.Command() != 307)
            return Bytes();
        // The three addresses cover the splitting at the first slash: "abc/de" gives "abc" and
        // "de", "abc" without a slash gives two empty parts, and "a/b/c" gives "a" and "b/c". The
        // 40-character texts of the third entry check the cut to 31.
        DeviceFields a{"cam-a", "abc/de", "id-a", "2026-01-01", 1, 2, 3};
        DeviceFields b{"cam-b", "abc", "id-b", "t", 4, 5, 6};
        DeviceFields c{"cam-c", "a/b/c", std::string(40, 'i'), std::string(40, 't'), 7, 8, 9};
        // The bare record stands between real entries, so the test also shows that skipping it
        // doesn't lose the entries behind it.
        return Concat({DeviceRecord(307, 3, a), Record(307, 3), DeviceRecord(307, 3, b), DeviceRecord(307, 3, c)});
    });
    const std::int32_t iTag = LogonReady();
    EXPECT_EQ(Tavrin_GetList(iTag, "c1", "c2", 7, &RecordDnsEntry, nullptr, 5), 0);
    // A return of 0 from the list call doesn't mean that the entries have been delivered, so they
    // are awaited here. The assertion also stops the test before it indexes a vector that is too
    // short.
    ASSERT_TRUE(WaitFor([] { return DnsEntryCount() >= 3; }));
    const Bytes sent = m_Peer.Received(0);
    ASSERT_EQ(sent.size(), 176u);
    EXPECT_EQ(Rd32(sent, 8), 307u);
    // The argument 7 is sent as four little-endian bytes at offset 112, and the four bytes after
    // it must hold 20.
    const Bytes arg(sent.begin() + 112, sent.begin() + 120);
    EXPECT_EQ(arg, (Bytes{7, 0, 0, 0, 0x14, 0, 0, 0}));
    // Leaves time for a surplus fourth call to arrive. Without the pause the exact count below
    // could pass too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Held to the end of the test, because the references below point into the vector and another
    // append could move its elements.
    std::lock_guard<std::mutex> lock(g_ListMutex);
    ASSERT_EQ(g_vecDnsEntries.size(), 3u); // the 176-byte entry gives no call
    const auto& [n0, e0] = g_vecDnsEntries[0];
    EXPECT_EQ(n0, 3);
    EXPECT_STREQ(e0.szName, "cam-a");
    EXPECT_STREQ(e0.szAddrPart1, "abc");
    EXPECT_STREQ(e0.szAddrPart2, "de");
    EXPECT_STREQ(e0.szId, "id-a");
    EXPECT_STREQ(e0.szTime, "2026-01-01");
    EXPECT_EQ(e0.dwInfo1, 1u);
    EXPECT_EQ(e0.dwInfo2, 2u);
    EXPECT_EQ(e0.dwInfo3, 3u);
    // The client text "c1" of the request doesn't show up in the delivered entry.
    EXPECT_STREQ(e0.szClient1, "");
    EXPECT_STREQ(g_vecDnsEntries[1].second.szAddrPart1, "");
    EXPECT_STREQ(g_vecDnsEntries[1].second.szAddrPart2, "");
    const NvsDnsInfo& e2 = g_vecDnsEntries[2].second;
    EXPECT_STREQ(e2.szAddrPart1, "a");
    EXPECT_STREQ(e2.szAddrPart2, "b/c");
    EXPECT_EQ(std::string(e2.szId), std::string(31, 'i'));
    EXPECT_EQ(std::string(e2.szTime), std::string(31, 't'));
}

TEST_F(BinaryRequestTest, QueryKeysNameLowerCasedIdWinsNeitherSendsNothing) {
    m_Peer.SetResponder([](std::size_t, const Unit& u) {
        return u.bFrame ? Bytes()
                        : DeviceRecord(308, 1, DeviceFields{"Cam-East", "10.0.0.1/8000", "E1", "now", 1, 2, 3});
    });
    const std::int32_t iTag = LogonReady();
    NvsDnsInfo info{};
    std::strcpy(info.szName, "Cam-East");
    std::strcpy(info.szClient1, "client-one");
    EXPECT_EQ(Tavrin_Query(iTag, &info, nullptr, 5), 0);
    ASSERT_TRUE(m_Peer.WaitForUnits(0, 1));
    Unit u = m_Peer.Units(0)[0];
    EXPECT_EQ(u.Command(), 308u);
    EXPECT_EQ(TextAt(u.bytes, 80, 32), "cam-east");
    EXPECT_EQ(TextAt(u.bytes, 112, 64), "");
    EXPECT_EQ(TextAt(u.bytes, 16, 32), "client-one");
    EXPECT_STREQ(info.szAddrPart1, "10.0.0.1");
    EXPECT_STREQ(info.szAddrPart2, "8000");
    EXPECT_STREQ(info.szName, "Cam-East");
    EXPECT_STREQ(info.szClient1, "client-one"); // input fields stay

    NvsDnsInfo both{};
    std::strcpy(both.szName, "ignored");
    std::strcpy(both.szId, "DEV-42");
    EXPECT_EQ(Tavrin_Query(iTag, &both, nullptr, 5), 0);
    ASSERT_TRUE(m_Peer.WaitForUnits(0, 2));
    u = m_Peer.Units(0)[1];
    EXPECT_EQ(TextAt(u.bytes, 112, 64), "DEV-42");
    EXPECT_EQ(TextAt(u.bytes, 80, 32), "");

    NvsDnsInfo none{};
    const std::size_t nBefore = m_Peer.Received(0).size();
    EXPECT_EQ(Tavrin_Query(iTag, &none, nullptr, 5), -1013);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(m_Peer.Received(0).size(), nBefore);
}

TEST_F(BinaryRequestTest, NotFoundRepliesGiveMinus103AndLeaveTheRecord) {
    // Atomic because the responder runs on the peer's thread while the test body switches the
    // mode.
    std::atomic<int> iMode{0};
    m_Peer.SetResponder([&](std::size_t, const Unit& u) {
        if (u.bFrame)
            return Bytes();
        return iMode == 0 ? Record(308, 0) : Record(308, 1); // status 0, or status 1 without entry
    });
    Tavrin_SetDebugOutput(&CDebugCapture::Receive);
    const std::int32_t iTag = LogonReady();
    NvsDnsInfo info;
    // The non-zero fill makes any write to the record visible. It also leaves szId non-empty, so
    // the identifier is the key here and not the name "x".
    std::memset(&info, 0x5A, sizeof info);
    info.szName[0] = 'x';
    info.szName[1] = '\0';
    const NvsDnsInfo before = info;
    CDebugCapture::Take();
    EXPECT_EQ(Tavrin_Query(iTag, &info, nullptr, 5), -103);
    // Both replies give the same return value. The debug line tells them apart: it appears for
    // status 1 without an entry, not for status 0.
    EXPECT_FALSE(CDebugCapture::Contains("TAVRIN >>[[QueryDNS] out----------------- not expect here\n"));
    iMode = 1;
    EXPECT_EQ(Tavrin_Query(iTag, &info, nullptr, 5), -103);
    EXPECT_TRUE(CDebugCapture::Contains("TAVRIN >>[[QueryDNS] out----------------- not expect here\n"));
    // Compares the whole structure, so a failed query may not even clear its output fields.
    EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0);
}

TEST_F(BinaryRequestTest, VersionTextIsCutTo63AndThePointerStays) {
    m_Peer.SetResponder([](std::size_t, const Unit& u) {
        if (u.bFrame)
            return Bytes();
        // The payload starts behind the 176 bytes of the record and has room for the 70 characters
        // and one more byte.
        Bytes b = Record(205, 0, 176 + 71);
        PutText(b, 176, std::string(70, 'v'));
        return b;
    });
    const std::int32_t iTag = LogonReady();
    const char* p1 = Tavrin_GetServerVersion(iTag);
    ASSERT_NE(p1, nullptr);
    EXPECT_EQ(std::string(p1), std::string(63, 'v'));
    const char* p2 = Tavrin_GetServerVersion(iTag);
    EXPECT_EQ(p1, p2);
    // An unknown tag gives a null pointer, whereas a reply without version text gives an empty
    // string.
    EXPECT_EQ(Tavrin_GetServerVersion(iTag + 100), nullptr);
}

TEST_F(BinaryRequestTest, VersionOfAnEmptyPayloadIsEmpty) {
    m_Peer.SetResponder([](std::size_t, const Unit& u) { return u.bFrame ? Bytes() : Record(205, 0); });
    const std::int32_t iTag = LogonReady();
    const char* p = Tavrin_GetServerVersion(iTag);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "");
}

TEST_F(BinaryRequestTest, ReplyOfAnotherCommandWakesNobody) {
    // A 306 answer while a 308 query waits is dropped: the query times out.
    m_Peer.SetResponder([](std::size_t, const Unit& u) { return u.bFrame ? Bytes() : Record(306, 5); });
    const std::int32_t iTag = LogonReady();
    NvsDnsInfo info{};
    std::strcpy(info.szId, "x");
    // The reply is dropped by its command number, so the query ends with 302, the same result as
    // when no reply comes.
    EXPECT_EQ(Tavrin_Query(iTag, &info, nullptr, 5), 302);
}

TEST_F(BinaryRequestTest, LateReplyDoesNotDisturbTheNextRequest) {
    std::atomic<int> iRequests{0};
    m_Peer.SetResponder([&](std::size_t, const Unit& u) {
        if (u.bFrame)
            return Bytes();
        return ++iRequests == 1 ? Bytes() : Record(306, 2);
    });
    const std::int32_t iTag = LogonReady();
    std::int32_t iCount = 0;
    EXPECT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, 5), 302);
    EXPECT_EQ(iCount, 0);                        // untouched on failure
    ASSERT_TRUE(m_Peer.Send(0, Record(306, 1))); // the late answer to the first request
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, 5), 0);
    EXPECT_EQ(iCount, 2);
}

TEST_F(BinaryRequestTest, TextReplyDoesNotEndABinaryWait) {
    // The reply event is shared by both framings: a text reply arriving first
    // must not make the binary count report a stale or foreign value.
    m_Peer.SetResponder([](std::size_t, const Unit& u) {
        if (u.bFrame)
            return Bytes();
        return Concat({TextReply({"REGISTER", "GETNVSBYID", "a;b;1"}), Record(306, 12)});
    });
    const std::int32_t iTag = LogonReady();
    std::int32_t iCount = 0;
    EXPECT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, 5), 0);
    EXPECT_EQ(iCount, 12);
}

TEST_F(BinaryRequestTest, QueryWritesEveryOutputFieldWholeAndLeavesTheRest) {
    // The caller's record is full of non-zero bytes: after the mapping every
    // output field holds its text and is zero behind it, up to its full
    // width; every other byte keeps what the caller put there.
    m_Peer.SetResponder([](std::size_t, const Unit& u) {
        return u.bFrame ? Bytes() : DeviceRecord(308, 1, DeviceFields{"cam", "10.0.0.9/80", "new-id", "t1", 7, 8, 9});
    });
    const std::int32_t iTag = LogonReady();
    NvsDnsInfo info;
    std::memset(&info, 0x5A, sizeof info);
    std::memset(info.szId, 'i', 63); // a 63-character identifier as the key
    info.szId[63] = '\0';
    // The client texts are inputs of the query. Their fields are full of 0x5A, so each needs a
    // terminator within its 32 bytes.
    info.szClient1[31] = '\0';
    info.szClient2[31] = '\0';
    const NvsDnsInfo before = info;
    ASSERT_EQ(Tavrin_Query(iTag, &info, nullptr, 5), 0);
    ASSERT_TRUE(m_Peer.WaitForUnits(0, 1));
    EXPECT_EQ(TextAt(m_Peer.Units(0)[0].bytes, 112, 64), std::string(63, 'i'));

    struct Field {
        const char* pszName;
        std::size_t nOffset, nWidth;
        const char* pszText;
    } const aFields[] = {
        {"szAddrPart2", offsetof(NvsDnsInfo, szAddrPart2), 32, "80"},
        {"szName", offsetof(NvsDnsInfo, szName), 32, "cam"},
        {"szId", offsetof(NvsDnsInfo, szId), 64, "new-id"},
        {"szAddrPart1", offsetof(NvsDnsInfo, szAddrPart1), 32, "10.0.0.9"},
        {"szTime", offsetof(NvsDnsInfo, szTime), 32, "t1"},
    };
    const auto* pAfter = reinterpret_cast<const std::uint8_t*>(&info);
    const auto* pBefore = reinterpret_cast<const std::uint8_t*>(&before);
    // Marks each byte that the query may write. The bytes left unmarked, such as the client
    // fields, must equal the copy taken before the call.
    std::vector<bool> vecOutput(sizeof info, false);
    for (const Field& f : aFields) {
        SCOPED_TRACE(f.pszName);
        const std::size_t nText = std::strlen(f.pszText);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(pAfter + f.nOffset), nText), f.pszText);
        // For szId the text "new-id" takes bytes 0 to 5, so bytes 6 to 63, which held the long
        // key, must now be zero.
        for (std::size_t i = nText; i < f.nWidth; ++i) {
            EXPECT_EQ(pAfter[f.nOffset + i], 0) << "byte " << i;
        }
        for (std::size_t i = 0; i < f.nWidth; ++i)
            vecOutput[f.nOffset + i] = true;
    }
    // The three numbers are only marked here, four bytes each; their values are checked below.
    for (std::size_t nOff :
         {offsetof(NvsDnsInfo, dwInfo1), offsetof(NvsDnsInfo, dwInfo2), offsetof(NvsDnsInfo, dwInfo3)})
        for (std::size_t i = 0; i < 4; ++i)
            vecOutput[nOff + i] = true;
    EXPECT_EQ(info.dwInfo1, 7u);
    EXPECT_EQ(info.dwInfo2, 8u);
    EXPECT_EQ(info.dwInfo3, 9u);
    for (std::size_t i = 0; i < sizeof info; ++i) {
        if (!vecOutput[i]) {
            EXPECT_EQ(pAfter[i], pBefore[i]) << "offset " << i;
        }
    }
}

// szId is 64 bytes wide but takes at most 31 characters: everything behind
// the text is zeroed, up to and including byte 63, whatever the caller left
// there (the key itself may fill the field without a terminator).
TEST_F(BinaryRequestTest, QueryZeroesTheIdentifierToItsLastByte) {
    struct Case {
        const char* pszName;
        bool bKeyById;          // the key: the record's szId (all 0xAA) or a name
        std::string strReplyId; // the identifier in the server's answer
    } const aCases[] = {
        {"64 bytes of 0xAA as the key, short answer", true, "new-id"},
        {"64 bytes of 0xAA as the key, 31-character answer", true, std::string(31, 'i')},
        {"name as the key, szId empty with 0xAA behind", false, "new-id"},
        {"name as the key, empty answer", false, ""},
    };
    std::string strReplyId;
    m_Peer.SetResponder([&](std::size_t, const Unit& u) {
        return u.bFrame ? Bytes() : DeviceRecord(308, 1, DeviceFields{"cam", "10.0.0.9/80", strReplyId, "t1", 0, 0, 0});
    });
    const std::int32_t iTag = LogonReady();
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszName);
        // Set before the query goes out, because the responder reads it when the request arrives.
        strReplyId = c.strReplyId;
        NvsDnsInfo info;
        std::memset(&info, 0xAA, sizeof info);
        if (!c.bKeyById) {
            // Ending szId at its first byte makes it count as empty, so the name becomes the key.
            // The 0xAA behind it stays and must be cleared by the reply.
            info.szId[0] = '\0';
            std::strcpy(info.szName, "cam");
        }
        ASSERT_EQ(Tavrin_Query(iTag, &info, nullptr, 5), 0);
        const std::size_t nText = c.strReplyId.size();
        EXPECT_EQ(std::string(info.szId, nText), c.strReplyId);
        for (std::size_t i = nText; i < sizeof info.szId; ++i) {
            EXPECT_EQ(static_cast<std::uint8_t>(info.szId[i]), 0) << "byte " << i;
        }
    }
}

TEST_F(BinaryRequestTest, QueryLowerCasesOnlyTheLettersAToZ) {
    // The neighbours of A-Z and a-z in ASCII (@ [ ` {) and bytes above 127 stay.
    m_Peer.SetResponder([](std::size_t, const Unit& u) { return u.bFrame ? Bytes() : Record(308, 0); });
    const std::int32_t iTag = LogonReady();
    NvsDnsInfo info{};
    // In Latin-1, C4 and E4 are the upper and lower case of one letter, so a conversion that went
    // beyond ASCII would change the first into the second.
    std::strcpy(info.szName, "AZ@[`{az\xC4\xE4");
    EXPECT_EQ(Tavrin_Query(iTag, &info, nullptr, 5), -103);
    ASSERT_TRUE(m_Peer.WaitForUnits(0, 1));
    EXPECT_EQ(TextAt(m_Peer.Units(0)[0].bytes, 80, 32), "az@[`{az\xC4\xE4");
}

TEST_F(BinaryRequestTest, VersionBufferIsZeroedOnEveryCall) {
    // A successful "v1", then a server that stays silent: the second call
    // returns the same buffer, now empty.
    // Shared with the peer's thread, which may still run after the test body.
    auto spRequests = std::make_shared<std::atomic<int>>(0);
    m_Peer.SetResponder([spRequests](std::size_t, const Unit& u) {
        // Frame units leave through the first condition and are not counted, so only binary
        // requests advance the counter.
        if (u.bFrame || ++*spRequests > 1)
            return Bytes();
        Bytes b = Record(205, 0, 176 + 3);
        PutText(b, 176, "v1");
        return b;
    });
    const std::int32_t iTag = LogonReady();
    const char* p1 = Tavrin_GetServerVersion(iTag);
    ASSERT_NE(p1, nullptr);
    // Has to be checked before the second call, which clears the buffer that p1 points to.
    EXPECT_STREQ(p1, "v1");
    const char* p2 = Tavrin_GetServerVersion(iTag);
    EXPECT_EQ(p2, p1);
    EXPECT_STREQ(p2, "");
    // All 64 bytes must be zero, not just the first: the buffer holds up to 63 characters and the
    // terminator.
    EXPECT_EQ(std::count(p2, p2 + 64, '\0'), 64);
}

// The wire tap (Tavrin_SetWireTap): units sent, units received and bytes
// skipped, byte for byte, with the right connection tag; its order against
// the host's list callbacks; and its removal.
#include "fixture.h"
#include "platform/platform.h"

#include <cstring>
#include <functional>

using namespace tavrin;
using namespace tavrin::test;

namespace {

constexpr std::int32_t kCallbackMark = 0; // an entry logged by a list callback

struct TapEvent {
    std::int32_t iTag;
    std::int32_t iEvent; // TAVRIN_WIRE_*, or kCallbackMark
    Bytes bytes;
    std::thread::id thread;
};

std::mutex g_TapMutex;
std::vector<TapEvent> g_vecEvents;

void TAVRIN_CALL RecordTap(std::int32_t iTag, std::int32_t iEvent, const std::uint8_t* pBytes, std::int32_t nBytes) {
    std::lock_guard<std::mutex> lock(g_TapMutex);
    g_vecEvents.push_back({iTag, iEvent, Bytes(pBytes, pBytes + nBytes), std::this_thread::get_id()});
}

void Mark(std::int32_t iCount) {
    std::lock_guard<std::mutex> lock(g_TapMutex);
    g_vecEvents.push_back({iCount, kCallbackMark, {}, std::this_thread::get_id()});
}
void TAVRIN_CALL MarkDnsEntry(std::int32_t iCount, NvsDnsInfo*) {
    Mark(iCount);
}
void TAVRIN_CALL MarkTextList(std::int32_t iCount, NvsTextEntry*) {
    Mark(iCount);
}

std::vector<TapEvent> TakeEvents() {
    std::lock_guard<std::mutex> lock(g_TapMutex);
    std::vector<TapEvent> v;
    v.swap(g_vecEvents);
    return v;
}

std::vector<TapEvent> EventsOf(std::int32_t iEvent) {
    std::lock_guard<std::mutex> lock(g_TapMutex);
    std::vector<TapEvent> v;
    for (const TapEvent& e : g_vecEvents)
        if (e.iEvent == iEvent)
            v.push_back(e);
    return v;
}

// The bytes of all events of a kind, joined.
Bytes Joined(const std::vector<TapEvent>& v) {
    Bytes out;
    for (const TapEvent& e : v)
        out.insert(out.end(), e.bytes.begin(), e.bytes.end());
    return out;
}

bool WaitForEvents(std::int32_t iEvent, std::size_t n, int iMs = 3000) {
    for (int i = 0; i < iMs / 5; ++i) {
        if (EventsOf(iEvent).size() >= n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return EventsOf(iEvent).size() >= n;
}

Bytes Garbage(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

} // namespace

class WireTapTest : public PeerTest {
protected:
    void SetUp() override {
        PeerTest::SetUp();
        TakeEvents();
        Tavrin_SetWireTap(&RecordTap);
    }
    void TearDown() override {
        Tavrin_SetWireTap(nullptr);
        platform::SetSendSeam(nullptr);
        PeerTest::TearDown();
    }
};

TEST_F(WireTapTest, SentUnitsAreTheBytesThatReachTheServer) {
    // Every request of both framings: the tap sees exactly the bytes the
    // server receives, one event per unit, on the requesting thread.
    const std::int32_t iTag = LogonReady();
    NvsDnsInfo dns{};
    std::strcpy(dns.szName, "Cam");
    NvsTextQuery text{};
    std::strcpy(text.szNvsId, "dev-7");
    NvsConnectRequest req{};
    std::strcpy(req.szArg0, "arg0");
    NvsConnectResult res{};
    struct Case {
        const char* pszName;
        std::function<void()> fnRequest;
    } const aCases[] = {
        {"text count",
         [&] {
             std::int32_t n = 0;
             EXPECT_EQ(Tavrin_GetCount(iTag, "c1", "c2", &n, 0), 0);
         }},
        {"binary count",
         [&] {
             std::int32_t n = 0;
             EXPECT_EQ(Tavrin_GetCount(iTag, "c1", "c2", &n, 5), 0);
         }},
        {"text list", [&] { EXPECT_EQ(Tavrin_GetList(iTag, "c1", "c2", 0, nullptr, &MarkTextList, 0), 0); }},
        {"binary list", [&] { EXPECT_EQ(Tavrin_GetList(iTag, "c1", "c2", 9, &MarkDnsEntry, nullptr, 5), 0); }},
        {"text query", [&] { EXPECT_EQ(Tavrin_Query(iTag, nullptr, &text, 0), 0); }},
        {"binary query", [&] { EXPECT_EQ(Tavrin_Query(iTag, &dns, nullptr, 5), -103); }},
        {"connection request", [&] { EXPECT_EQ(Tavrin_ConnectNVS(iTag, &req, &res), 304); }},
        {"version", [&] { EXPECT_STREQ(Tavrin_GetServerVersion(iTag), ""); }},
    };
    // Binary requests get a bare record of their command (a count of 0, no
    // device, an empty version); the text requests a fitting answer.
    m_Peer.SetResponder([](std::size_t, const Unit& u) {
        if (!u.bFrame)
            return Record(u.Command(), 0);
        const std::string b = u.Body();
        if (b.find("GETNVSHOSTNUM") != std::string::npos)
            return TextReply({"REGISTER", "NVSNUM", "4"});
        if (b.find("GETNVSBYID") != std::string::npos)
            return TextReply({"REGISTER", "GETNVSBYID", "a;b;1"});
        if (b.find("CONNECTNVS") != std::string::npos)
            return TextReply({"REGISTER", "FACTORYIDINVALID"});
        return Bytes();
    });
    std::size_t nUnits = 0;
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszName);
        TakeEvents();
        c.fnRequest();
        ASSERT_TRUE(m_Peer.WaitForUnits(0, ++nUnits));
        const std::vector<TapEvent> vecSent = EventsOf(TAVRIN_WIRE_SENT);
        ASSERT_EQ(vecSent.size(), 1u);
        EXPECT_EQ(vecSent[0].bytes, m_Peer.Units(0).back().bytes);
        EXPECT_EQ(vecSent[0].iTag, iTag);
        EXPECT_EQ(vecSent[0].thread, std::this_thread::get_id());
    }
    EXPECT_EQ(Joined(EventsOf(TAVRIN_WIRE_SENT)).size(), m_Peer.Units(0).back().bytes.size());
}

TEST_F(WireTapTest, SendThatFailsIsTappedAndACommandRefusedBeforeSendingIsNot) {
    const std::int32_t iTag = LogonReady();
    // Too long for one frame: refused before anything is built or sent.
    std::int32_t iCount = 0;
    EXPECT_EQ(Tavrin_GetCount(iTag, std::string(1500, 'x').c_str(), "", &iCount, 0), -1);
    EXPECT_TRUE(EventsOf(TAVRIN_WIRE_SENT).empty());
    // The platform's send fails: the unit was still handed over to be sent.
    platform::SetSendSeam([](platform::SocketHandle, const char*, int) { return -1; });
    EXPECT_EQ(Tavrin_GetCount(iTag, "c1", "c2", &iCount, 5), 107);
    platform::SetSendSeam(nullptr);
    const std::vector<TapEvent> vecSent = EventsOf(TAVRIN_WIRE_SENT);
    ASSERT_EQ(vecSent.size(), 1u);
    Bytes expected = Record(306, 0);
    PutText(expected, 16, "c1");
    PutText(expected, 48, "c2");
    EXPECT_EQ(vecSent[0].bytes, expected);
}

TEST_F(WireTapTest, ReceivedUnitsAreExactAndTappedBeforeTheCallbackSeesThem) {
    const std::int32_t iTag = LogonReady();
    EXPECT_EQ(Tavrin_GetList(iTag, "c1", "c2", 0, &MarkDnsEntry, &MarkTextList, 5), 0);
    EXPECT_EQ(Tavrin_GetList(iTag, "c1", "c2", 0, &MarkDnsEntry, &MarkTextList, 0), 0);
    TakeEvents();
    const std::vector<Bytes> vecUnits = {
        DeviceRecord(307, 11, DeviceFields{"cam-a", "1.2.3.4/80", "id-a", "t", 1, 2, 3}),
        TextReply({"REGISTER", "NVSLIST", "1", "a;b;7;c;d;8"}),
        Record(999, 0, 300),                  // accepted, then dropped by the router
        TextReply({"REGISTER", "SOMETHING"}), // a frame no request waits for
        DeviceRecord(307, 12, DeviceFields{"cam-b", "x/y", "id-b", "t", 4, 5, 6}),
    };
    Bytes stream;
    for (const Bytes& b : vecUnits)
        stream.insert(stream.end(), b.begin(), b.end());
    // Cut at odd places, so units arrive split over several chunks.
    ASSERT_TRUE(m_Peer.SendPieces(0, stream, {3, 100, 251, 260, 700}, 20));
    ASSERT_TRUE(WaitForEvents(TAVRIN_WIRE_RECEIVED, vecUnits.size()));
    ASSERT_TRUE(WaitForEvents(kCallbackMark, 3));
    const std::vector<TapEvent> v = TakeEvents();
    std::vector<Bytes> vecReceived;
    std::vector<std::int32_t> vecOrder; // events in order: 2 for a unit, 0 for a callback
    for (const TapEvent& e : v) {
        EXPECT_NE(e.iEvent, TAVRIN_WIRE_SKIPPED);
        EXPECT_NE(e.thread, std::this_thread::get_id()); // the receive thread
        if (e.iEvent == TAVRIN_WIRE_RECEIVED) {
            EXPECT_EQ(e.iTag, iTag);
            vecReceived.push_back(e.bytes);
        }
        vecOrder.push_back(e.iEvent);
    }
    EXPECT_EQ(vecReceived, vecUnits);
    // Unit, its callback; unit, its callback; two units without one; unit, its callback.
    EXPECT_EQ(vecOrder, (std::vector<std::int32_t>{2, 0, 2, 0, 2, 2, 2, 0}));
}

TEST_F(WireTapTest, SkippedBytesAreReportedAsTheirExactRuns) {
    const Bytes frame = TextReply({"REGISTER", "NVSNUM", "5"});
    Bytes badRecord = Record(306, 0); // magic 225, length 100: out of range
    Le32(badRecord, 4, 100);
    Bytes badFrame = Frame("abc"); // frame length 19: below the header
    Le16(badFrame, 6, 19);
    Bytes longFrame = Frame(std::string(30, 'z')); // frame length 1461: above the limit
    Le16(longFrame, 6, 1461);
    const Bytes e1f1 = {0xE1, 0x00, 0xF1, 0xF5, 0x01, 'q', 0xE1};
    struct Case {
        const char* pszName;
        Bytes before; // bytes in front of a valid frame: all of them skipped
    } const aCases[] = {
        {"text garbage", Garbage("xyz")},
        {"one byte", Garbage("!")},
        {"magic-like bytes", e1f1},
        {"record with a bad length", badRecord},
        {"frame below its header", badFrame},
        {"frame above its limit", longFrame},
        {"garbage, bad record, garbage", Concat({Garbage("ab"), badRecord, Garbage("cdefgh")})},
    };
    const std::int32_t iTag = LogonReady();
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszName);
        TakeEvents();
        ASSERT_TRUE(m_Peer.Send(0, Concat({c.before, frame})));
        ASSERT_TRUE(WaitForEvents(TAVRIN_WIRE_RECEIVED, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::vector<TapEvent> vecSkipped = EventsOf(TAVRIN_WIRE_SKIPPED);
        ASSERT_FALSE(vecSkipped.empty());
        EXPECT_EQ(Joined(vecSkipped), c.before);
        for (const TapEvent& e : vecSkipped)
            EXPECT_EQ(e.iTag, iTag);
        const std::vector<TapEvent> vecReceived = EventsOf(TAVRIN_WIRE_RECEIVED);
        ASSERT_EQ(vecReceived.size(), 1u);
        EXPECT_EQ(vecReceived[0].bytes, frame);
    }
}

TEST_F(WireTapTest, OverflowDropReportsEveryHeldByte) {
    // A record announcing 65711 bytes can never complete in the 65535-byte
    // buffer: when the next bytes arrive, all that is held is dropped, and
    // the tap sees exactly those bytes as skipped.
    Bytes partial(65535, 'p');
    const Bytes head = Record(306, 0);
    std::copy(head.begin(), head.begin() + 16, partial.begin());
    Le32(partial, 4, 65711);
    const std::int32_t iTag = LogonReady();
    ASSERT_TRUE(m_Peer.Send(0, partial));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(EventsOf(TAVRIN_WIRE_SKIPPED).empty()); // held, not judged yet
    const Bytes frame = TextReply({"REGISTER", "NVSNUM", "5"});
    ASSERT_TRUE(m_Peer.Send(0, frame));
    ASSERT_TRUE(WaitForEvents(TAVRIN_WIRE_RECEIVED, 1));
    const std::vector<TapEvent> vecSkipped = EventsOf(TAVRIN_WIRE_SKIPPED);
    ASSERT_FALSE(vecSkipped.empty());
    EXPECT_EQ(vecSkipped[0].iTag, iTag);
    EXPECT_EQ(Joined(vecSkipped), partial);
    EXPECT_EQ(EventsOf(TAVRIN_WIRE_RECEIVED)[0].bytes, frame);
}

TEST_F(WireTapTest, NullRemovesTheTap) {
    m_Peer.SetResponder(CountingResponder(8));
    const std::int32_t iTag = LogonReady();
    std::int32_t iCount = 0;
    EXPECT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, 5), 0);
    EXPECT_EQ(EventsOf(TAVRIN_WIRE_SENT).size(), 1u);
    EXPECT_EQ(EventsOf(TAVRIN_WIRE_RECEIVED).size(), 1u);
    Tavrin_SetWireTap(nullptr);
    TakeEvents();
    EXPECT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, 0), 0);
    ASSERT_TRUE(m_Peer.Send(0, Garbage("junk")));
    ASSERT_TRUE(m_Peer.Send(0, Record(306, 1)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(TakeEvents().empty());
    // Set again, it sees traffic again.
    Tavrin_SetWireTap(&RecordTap);
    EXPECT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, 5), 0);
    EXPECT_EQ(EventsOf(TAVRIN_WIRE_SENT).size(), 1u);
}

TEST_F(WireTapTest, EachConnectionsEventsCarryItsOwnTag) {
    // Three connections, two to one server and one to another; each server
    // answers with a value that names the connection it answers on.
    CTestPeer other;
    ASSERT_TRUE(other.Start());
    m_Peer.SetResponder([](std::size_t nConn, const Unit& u) {
        return u.bFrame ? Bytes() : Concat({Garbage("g"), Record(306, 100 + static_cast<std::int32_t>(nConn))});
    });
    other.SetResponder([](std::size_t, const Unit& u) { return u.bFrame ? Bytes() : Record(306, 200); });
    const std::int32_t iTag0 = LogonReady();
    const std::int32_t iTag1 = LogonReady();
    const std::int32_t iTag2 = Tavrin_LogonServer("127.0.0.1", other.Port(), 0);
    ASSERT_GE(iTag2, 0);
    struct Conn {
        std::int32_t iTag;
        const char* pszClient;
        std::int32_t iValue;
    } const aConns[] = {{iTag0, "conn-0", 100}, {iTag1, "conn-1", 101}, {iTag2, "conn-2", 200}};
    std::vector<std::thread> vecThreads;
    for (const Conn& c : aConns)
        vecThreads.emplace_back([c] {
            for (int i = 0; i < 20; ++i) {
                std::int32_t iCount = 0;
                EXPECT_EQ(Tavrin_GetCount(c.iTag, c.pszClient, "", &iCount, 5), 0);
                EXPECT_EQ(iCount, c.iValue);
            }
        });
    for (auto& t : vecThreads)
        t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::vector<TapEvent> v = TakeEvents();
    for (const Conn& c : aConns) {
        SCOPED_TRACE(c.pszClient);
        int nSent = 0, nReceived = 0, nSkipped = 0;
        for (const TapEvent& e : v) {
            if (e.iTag != c.iTag)
                continue;
            if (e.iEvent == TAVRIN_WIRE_SENT) {
                ++nSent;
                EXPECT_EQ(TextAt(e.bytes, 16, 32), c.pszClient);
            } else if (e.iEvent == TAVRIN_WIRE_RECEIVED) {
                ++nReceived;
                EXPECT_EQ(static_cast<std::int32_t>(Rd32(e.bytes, 12)), c.iValue);
            } else if (e.iEvent == TAVRIN_WIRE_SKIPPED) {
                ++nSkipped;
                EXPECT_EQ(e.bytes, Garbage("g"));
            }
        }
        EXPECT_EQ(nSent, 20);
        EXPECT_EQ(nReceived, 20);
        EXPECT_EQ(nSkipped, c.iValue == 200 ? 0 : 20);
    }
    Tavrin_Cleanup();
    other.Stop();
}

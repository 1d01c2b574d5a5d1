// End-to-end exchanges with a CDirServer on 127.0.0.1 through raw sockets:
// every request on both framings, interleaving, bad input, the fault modes,
// many clients, large tables and a prompt stop.
#include "dirserver.h"
#include "raw_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

using namespace tavrin::dirserver;
using namespace tavrin::dirserver::test;
using Fields = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

namespace {

// The cast drops the fraction, so 149.9 ms reads as 149: a lower bound checked against this value
// can only err by reading too little. The steady clock is not moved by changes to the system time.
long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// GoogleTest builds a new fixture object for each test, so servers, request counts and frame
// sequences are not shared between tests. The clients are locals of the test body and are
// therefore destroyed before TearDown stops the server.
class DirServerTest : public ::testing::Test {
protected:
    // Has to run before Connect, which takes the port from m_pServer. A fatal assertion in here
    // leaves only this function; the calling test goes on with its next line.
    void StartServer(DeviceTable table = DefaultDeviceTable(), ServerOptions options = {}) {
        m_pServer = std::make_unique<CDirServer>(std::move(table), std::move(options));
        std::string strError;
        ASSERT_TRUE(m_pServer->Start(&strError)) << strError;
        // No test of this fixture sets a port. The port is read back from the running server,
        // which is what lets Connect find it.
        ASSERT_NE(m_pServer->Port(), 0);
    }
    // Uses EXPECT because the fatal ASSERT macros return without a value and so cannot stand in a
    // function that returns the client.
    std::unique_ptr<RawClient> Connect() {
        auto p = std::make_unique<RawClient>(m_pServer->Port());
        EXPECT_TRUE(p->Connected());
        return p;
    }
    // Runs after a failed assertion too. The pointer is null if the test never called StartServer,
    // and a test may have stopped the server itself, so this can be a second Stop.
    void TearDown() override {
        if (m_pServer)
            m_pServer->Stop();
    }
    std::unique_ptr<CDirServer> m_pServer;
};

// Twenty entries make two full text frames of 8 and a last one of 4. Entry 3, whose identifier is
// GEN-000003, gets a name in mixed case so that the name lookup can be tried in other spellings.
DeviceTable TwentyDevices() {
    DeviceTable table = GenerateDeviceTable(20);
    table.vecDevices[3].strName = "Cam-East";
    return table;
}

// The identifier travels in the parameter area and the name field is not set here, so a test can
// add a name to see which of the two keys counts.
Record QueryById(const std::string& strId) {
    Record rec = MakeRequest(kCmdQuery, "user", "pass");
    SetParamText(&rec, strId);
    return rec;
}

// Leaves the parameter area without an identifier, so the server has only the name to search by.
Record QueryByName(const std::string& strName) {
    Record rec = MakeRequest(kCmdQuery);
    rec.strName = strName;
    return rec;
}

} // namespace

// ---- text commands ------------------------------------------------------------

TEST_F(DirServerTest, TextCountExactReply) {
    // Compares the raw bytes instead of decoded fields, so a mistake shared by the encoder and the
    // decoder cannot hide. The body is 21 characters long, which makes the whole frame 20 + 21 =
    // 41 bytes.
    StartServer();
    auto c = Connect();
    ASSERT_TRUE(c->SendText({"CLIENT", "GETNVSHOSTNUM", "ab", "cd"}));
    OwnedUnit unit;
    ASSERT_TRUE(c->ReadUnit(&unit));
    std::string strBody = "REGISTER\tNVSNUM\t12\n\n\n";
    std::string strExpected = "\xF1\xF5\xEA\xF5";
    // The length is passed explicitly because a string built from the bare literal would end at
    // its first zero byte.
    strExpected += std::string("\x00\x00", 2); // sequence 0
    // The frame length is 16 bits, low byte first, and counts the 20 header bytes as well. Adding
    // a fixed zero as high byte is right only while the total stays below 256; here it is 41.
    strExpected += static_cast<char>(20 + strBody.size()) + std::string(1, '\0');
    strExpected += std::string(10, '\0');
    // The second length counts the body alone, 21 here, and closes the 20-byte header: 4 + 2 + 2 +
    // 10 + 2.
    strExpected += static_cast<char>(strBody.size()) + std::string(1, '\0');
    strExpected += strBody;
    EXPECT_EQ(unit.strBytes, strExpected);

    // The second frame of the connection carries sequence 1.
    ASSERT_TRUE(c->SendText({"CLIENT", "GETNVSHOSTNUM", "", ""}));
    Frame frame;
    EXPECT_EQ(c->ReadText(3000, &frame), (Fields{"REGISTER", "NVSNUM", "12"}));
    EXPECT_EQ(frame.wSequence, 1);
    EXPECT_EQ(m_pServer->RequestCount(), 2u);
}

// The table is kept as a local copy because the server gets its own, and the replies are compared
// with it entry by entry.
TEST_F(DirServerTest, TextListOfTwentyInFramesOfAtMostEight) {
    DeviceTable table = TwentyDevices();
    StartServer(table);
    auto c = Connect();
    ASSERT_TRUE(c->SendText({"CLIENT", "GETNVSHOSTLIST", "ab", "cd"}));
    size_t nDevice = 0;
    // 20 devices at 8 to a frame give 8, 8 and 4, so exactly three frames are due.
    for (int k = 0; k < 3; ++k) {
        Frame frame;
        Fields f = c->ReadText(3000, &frame);
        ASSERT_GE(f.size(), 3u) << k;
        EXPECT_EQ(f[0], "REGISTER");
        EXPECT_EQ(f[1], "NVSLIST");
        size_t n = static_cast<size_t>(std::stoi(f[2]));
        EXPECT_EQ(n, k < 2 ? 8u : 4u);
        // Three leading fields (REGISTER, NVSLIST and the count) are followed by one field per
        // device, so the count inside the frame must agree with the entries that are really there.
        ASSERT_EQ(f.size(), 3 + n);
        // Each frame of a list reply takes a sequence number of its own: one request uses up 0, 1
        // and 2.
        EXPECT_EQ(frame.wSequence, k);
        EXPECT_LE(frame.strBody.size(), 1440u);
        EXPECT_EQ(frame.wBodyLength, frame.strBody.size());
        // nDevice runs on across the frames while e starts again in each, so this also checks that
        // the table order holds over frame borders: the second frame begins with device 8.
        for (size_t e = 0; e < n; ++e, ++nDevice) {
            Fields items = Split(f[3 + e], ';');
            ASSERT_EQ(items.size(), 6u);
            for (int i = 0; i < 6; ++i)
                EXPECT_EQ(items[i], table.vecDevices[nDevice].strListItems[i]);
        }
    }
    EXPECT_EQ(nDevice, 20u);
    // All twenty devices have arrived; a short wait shows that no closing or empty frame follows
    // them.
    OwnedUnit extra;
    EXPECT_FALSE(c->ReadUnit(&extra, 100));
}

// An empty table still gets one frame with count 0, so a client waiting for the list is not left
// without an answer.
TEST_F(DirServerTest, TextListOfEmptyTable) {
    StartServer(DeviceTable{});
    auto c = Connect();
    ASSERT_TRUE(c->SendText({"CLIENT", "GETNVSHOSTLIST", "", ""}));
    EXPECT_EQ(c->ReadText(), (Fields{"REGISTER", "NVSLIST", "0"}));
    ASSERT_TRUE(c->SendText({"CLIENT", "GETNVSHOSTNUM", "", ""}));
    EXPECT_EQ(c->ReadText(), (Fields{"REGISTER", "NVSNUM", "0"}));
}

TEST_F(DirServerTest, TextListCutsFramesAtBodyLimit) {
    DeviceTable table = GenerateDeviceTable(9);
    for (Device& d : table.vecDevices)
        d.strListItems[4] = std::string(400, 'm'); // about 440 bytes per entry: 3 per frame
    // Here the body limit cuts the frames before the limit of 8 entries does: three entries come
    // to about 1320 bytes, and a fourth would bring the body to about 1760, over 1440.
    StartServer(table);
    auto c = Connect();
    ASSERT_TRUE(c->SendText({"CLIENT", "GETNVSHOSTLIST", "", ""}));
    size_t nTotal = 0;
    // Only the sum of the counts is fixed, not the number of entries in each frame, because the
    // entry size is approximate.
    while (nTotal < 9) {
        Frame frame;
        Fields f = c->ReadText(3000, &frame);
        ASSERT_GE(f.size(), 3u);
        EXPECT_LE(frame.strBody.size(), 1440u);
        size_t n = static_cast<size_t>(std::stoi(f[2]));
        // A frame with no entries would leave nTotal unchanged and keep the loop going, so it ends
        // the test.
        ASSERT_GT(n, 0u);
        ASSERT_EQ(f.size(), 3 + n);
        nTotal += n;
    }
    EXPECT_EQ(nTotal, 9u);
}

// A hit repeats the command word and adds the device's details; a miss answers NOTFOUND with the
// identifier that was asked for, so the client can tell which lookup failed.
TEST_F(DirServerTest, TextQueryById) {
    StartServer();
    auto c = Connect();
    ASSERT_TRUE(c->SendText({"CLIENT", "GETNVSBYID", "NVS-1001"}));
    EXPECT_EQ(c->ReadText(), (Fields{"REGISTER", "GETNVSBYID", "Cam-East;10.1.2.3/8000;1"}));
    ASSERT_TRUE(c->SendText({"CLIENT", "GETNVSBYID", "NVS-9999"}));
    EXPECT_EQ(c->ReadText(), (Fields{"REGISTER", "NOTFOUND", "NVS-9999"}));
    ASSERT_TRUE(c->SendText({"CLIENT", "GETNVSBYID", "nvs-1001"})); // identifiers are exact
    EXPECT_EQ(c->ReadText()[1], "NOTFOUND");
}

TEST_F(DirServerTest, TextConnectAnswersAndRefusals) {
    StartServer();
    auto c = Connect();
    // Varies the four fields that decide the answer and fills the others with fixed texts. The
    // send is checked with EXPECT since the lambda returns the reply's fields.
    auto connect = [&](const std::string& strId, const std::string& strUser, const std::string& strProxy,
                       const std::string& strArg5) {
        EXPECT_TRUE(c->SendText({"CLIENT", "CONNECTNVS", strId, strUser, strProxy, "a3", "a4", strArg5, "a6"}));
        return c->ReadText();
    };
    EXPECT_EQ(connect("NVS-1001", "alice", "proxy1", "5"),
              (Fields{"REGISTER", "CONNECTINFO", "NVS-1001", "alice", "proxy1", "10.1.2.3:8000/live", "5001"}));
    // Field 1 of the reply is the result word. Each of these four requests breaks one rule and
    // keeps the others, so the word shows which rule was applied.
    EXPECT_EQ(connect("NVS-9999", "alice", "proxy1", "5")[1], "FACTORYIDINVALID");
    EXPECT_EQ(connect("NVS-1001", "", "proxy1", "5")[1], "USERINVALID");
    EXPECT_EQ(connect("NVS-1001", "alice", "badproxy", "5")[1], "PROXYINVALID");
    EXPECT_EQ(connect("NVS-1001", "alice", "proxy1", "-5")[1], "TIMEOUT");
    // Rules apply in that order.
    EXPECT_EQ(connect("NVS-9999", "", "badproxy", "-1")[1], "FACTORYIDINVALID");
    EXPECT_EQ(connect("NVS-1001", "", "badproxy", "-1")[1], "USERINVALID");
    EXPECT_EQ(connect("NVS-1001", "alice", "badproxy", "-1")[1], "PROXYINVALID");
    // Empty texts and 0, as the client sends them with an empty request.
    ASSERT_TRUE(c->SendText({"CLIENT", "CONNECTNVS", "", "", "", "", "", "0", ""}));
    // Both the identifier and the user are empty here; the identifier is checked first and decides
    // the answer.
    EXPECT_EQ(c->ReadText()[1], "FACTORYIDINVALID");
}

// ---- directory records --------------------------------------------------------

TEST_F(DirServerTest, RecordCount) {
    // Checks the first 16 bytes literally as four 32-bit numbers, low byte first. The second is
    // the record length, B0 hex = 176, the third the command, 132 hex = 306, and the fourth the
    // device count, 0C hex = 12.
    StartServer();
    auto c = Connect();
    ASSERT_TRUE(c->SendRecord(MakeRequest(kCmdCount, "ab", "cd")));
    OwnedUnit unit;
    ASSERT_TRUE(c->ReadUnit(&unit));
    ASSERT_EQ(unit.kind, UnitKind::Record);
    ASSERT_EQ(unit.strBytes.size(), 176u);
    EXPECT_EQ(unit.strBytes.substr(0, 16),
              std::string("\xE1\x00\x00\x00\xB0\x00\x00\x00\x32\x01\x00\x00\x0C\x00\x00\x00", 16));
}

TEST_F(DirServerTest, RecordListOfTwenty) {
    DeviceTable table = TwentyDevices();
    StartServer(table);
    auto c = Connect();
    Record req = MakeRequest(kCmdList, "ab", "cd");
    // The parameter area carries the numbers 7 and 20, yet the loop below expects all twenty
    // devices from the first one on: these numbers do not narrow or shift the list.
    WriteU32(req.abParam.data(), 7);
    WriteU32(req.abParam.data() + 4, 20);
    ASSERT_TRUE(c->SendRecord(req));
    for (size_t i = 0; i < 20; ++i) {
        Record rec;
        ASSERT_TRUE(c->ReadRecord(&rec)) << i;
        EXPECT_EQ(rec.dwCommand, kCmdList);
        // Every record repeats the total, so a client knows after the first one how many to
        // expect. Unlike the text list, there is one device per record.
        EXPECT_EQ(rec.dwValue, 20u);
        DeviceEntry e;
        ASSERT_TRUE(DecodeDeviceRecord(rec, &e));
        const Device& d = table.vecDevices[i];
        EXPECT_EQ(e.strName, d.strName);
        EXPECT_EQ(e.strAddress, d.strAddress);
        EXPECT_EQ(e.strId, d.strId);
        EXPECT_EQ(e.strTime, d.strTime);
        EXPECT_EQ(e.dwInfo1, d.dwInfo1);
        EXPECT_EQ(e.dwInfo2, d.dwInfo2);
        EXPECT_EQ(e.dwInfo3, d.dwInfo3);
    }
    // The list ends with the twentieth device; no end marker follows within the wait.
    OwnedUnit extra;
    EXPECT_FALSE(c->ReadUnit(&extra, 100));
}

// As with the text list, an empty table yields one answer: a bare record with value 0, which a
// client can tell from a device record by its missing payload.
TEST_F(DirServerTest, RecordListOfEmptyTable) {
    StartServer(DeviceTable{});
    auto c = Connect();
    ASSERT_TRUE(c->SendRecord(MakeRequest(kCmdList)));
    Record rec;
    ASSERT_TRUE(c->ReadRecord(&rec));
    EXPECT_EQ(rec.dwCommand, kCmdList);
    EXPECT_EQ(rec.dwValue, 0u);
    EXPECT_TRUE(rec.strPayload.empty());
}

TEST_F(DirServerTest, RecordQueryByIdAndByName) {
    StartServer(TwentyDevices());
    auto c = Connect();
    Record rec;
    DeviceEntry e;

    ASSERT_TRUE(c->SendRecord(QueryById("GEN-000005")));
    ASSERT_TRUE(c->ReadRecord(&rec));
    EXPECT_EQ(rec.dwCommand, kCmdQuery);
    // For a query the value tells whether a device was found: 1 with the device in the payload, 0
    // without a payload.
    EXPECT_EQ(rec.dwValue, 1u);
    ASSERT_TRUE(DecodeDeviceRecord(rec, &e));
    EXPECT_EQ(e.strName, "gen-00005");

    // Names match without regard to case: the client sends them in lower case.
    for (const char* pszName : {"cam-east", "CAM-EAST", "Cam-East"}) {
        ASSERT_TRUE(c->SendRecord(QueryByName(pszName)));
        ASSERT_TRUE(c->ReadRecord(&rec));
        EXPECT_EQ(rec.dwValue, 1u) << pszName;
        ASSERT_TRUE(DecodeDeviceRecord(rec, &e));
        EXPECT_EQ(e.strName, "Cam-East");
        // Entry 3 of the table is the renamed one, so this identifier proves that the right device
        // was found and not just one with a similar name.
        EXPECT_EQ(e.strId, "GEN-000003");
    }

    // The identifier wins over the name.
    Record both = QueryById("GEN-000007");
    // The two keys point to different devices, entry 7 and entry 3, so the identifier in the reply
    // shows which key was used.
    both.strName = "cam-east";
    ASSERT_TRUE(c->SendRecord(both));
    ASSERT_TRUE(c->ReadRecord(&rec));
    ASSERT_TRUE(DecodeDeviceRecord(rec, &e));
    EXPECT_EQ(e.strId, "GEN-000007");

    // Unknown, and no key at all: 176 bytes, value 0.
    for (const Record& req : {QueryById("nope"), QueryByName("nope"), MakeRequest(kCmdQuery)}) {
        ASSERT_TRUE(c->SendRecord(req));
        ASSERT_TRUE(c->ReadRecord(&rec));
        EXPECT_EQ(rec.dwCommand, kCmdQuery);
        EXPECT_EQ(rec.dwValue, 0u);
        EXPECT_TRUE(rec.strPayload.empty());
    }
}

TEST_F(DirServerTest, RecordVersion) {
    DeviceTable table = DefaultDeviceTable();
    StartServer(table);
    auto c = Connect();
    ASSERT_TRUE(c->SendRecord(MakeRequest(kCmdVersion)));
    Record rec;
    ASSERT_TRUE(c->ReadRecord(&rec));
    EXPECT_EQ(rec.dwCommand, kCmdVersion);
    // The terminating zero is part of the payload and is appended as a character of its own; a
    // zero written inside the literal would be lost in the conversion to a string.
    EXPECT_EQ(rec.strPayload, std::string("tavrin-dirserver 3.2.0.0") + '\0');
}

// ---- both framings on one stream ------------------------------------------------

TEST_F(DirServerTest, InterleavedFramingsInOneWrite) {
    // Six requests in both framings leave in one write. The server has to cut them apart itself
    // and answer in the order of the requests, since the reads below expect exactly that order.
    StartServer();
    auto c = Connect();
    std::string str = c->TextFrame({"CLIENT", "GETNVSHOSTNUM", "a", "b"});
    str += EncodeRecord(MakeRequest(kCmdCount));
    str += EncodeRecord(MakeRequest(kCmdList));
    str += c->TextFrame({"CLIENT", "GETNVSBYID", "NVS-1012"});
    str += EncodeRecord(MakeRequest(kCmdVersion));
    str += c->TextFrame({"CLIENT", "GETNVSHOSTLIST", "a", "b"});
    ASSERT_TRUE(c->SendBytes(str));

    Frame frame;
    EXPECT_EQ(c->ReadText(3000, &frame), (Fields{"REGISTER", "NVSNUM", "12"}));
    EXPECT_EQ(frame.wSequence, 0);
    Record rec;
    ASSERT_TRUE(c->ReadRecord(&rec));
    EXPECT_EQ(rec.dwCommand, kCmdCount);
    EXPECT_EQ(rec.dwValue, 12u);
    // The list request yields one record for each of the 12 default devices, all ahead of the
    // reply to the text request that came after it.
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(c->ReadRecord(&rec));
        EXPECT_EQ(rec.dwCommand, kCmdList);
        EXPECT_EQ(rec.strPayload.size(), 76u);
    }
    EXPECT_EQ(c->ReadText(3000, &frame), (Fields{"REGISTER", "GETNVSBYID", "Hall-B-PTZ;172.16.5.8/7000;1"}));
    // Only text frames advance the sequence: 1 count record and 12 list records lie between the
    // frames numbered 0 and 1.
    EXPECT_EQ(frame.wSequence, 1);
    ASSERT_TRUE(c->ReadRecord(&rec));
    EXPECT_EQ(rec.dwCommand, kCmdVersion);
    // The 12 devices are split into frames of 8 and 4, which take the sequence numbers 2 and 3.
    EXPECT_EQ(c->ReadText(3000, &frame)[2], "8");
    EXPECT_EQ(frame.wSequence, 2);
    EXPECT_EQ(c->ReadText(3000, &frame)[2], "4");
    EXPECT_EQ(frame.wSequence, 3);
    // Requests are counted, not replies: the six requests here produced 14 records and 4 text
    // frames.
    EXPECT_EQ(m_pServer->RequestCount(), 6u);
}

// ---- bad input ------------------------------------------------------------------

TEST_F(DirServerTest, BadInputIsSkippedAndIgnored) {
    StartServer();
    auto c = Connect();
    // The stray text ends with the first byte of a record and the first byte of a frame. Neither
    // is followed by the rest of a header, so the search for the next unit has to go on past both.
    std::string str = "garbage\xE1\xF1";
    std::string strBadFrame = EncodeFrame("CLIENT\tGETNVSHOSTNUM\t\t\n\n\n", 0);
    // Byte 6 is the low byte of the frame length. The high byte is zero for a frame this short, so
    // the length becomes exactly 19, one less than the header alone.
    strBadFrame[6] = 19; // frame length out of range
    str += strBadFrame;
    std::string strBadRecord = EncodeRecord(MakeRequest(kCmdCount));
    // Byte 4 is the low byte of the record length. It turns 176 into 100, which is shorter than a
    // record without payload.
    strBadRecord[4] = 100; // record length out of range
    str += strBadRecord;
    str += c->TextFrame({"CLIENT", "NOSUCHCOMMAND", "x"});     // unknown word: no reply
    str += c->TextFrame({"REGISTER", "NVSNUM", "5"});          // not a request: no reply
    str += c->TextFrame({"CLIENT"});                           // no word: no reply
    str += EncodeFrame("", 9);                                 // empty: no reply
    str += EncodeRecord(MakeRequest(999));                     // unknown record: no reply
    str += c->TextFrame({"CLIENT", "GETNVSBYID", "NVS-1002"}); // the only answered request
    ASSERT_TRUE(c->SendBytes(str));
    EXPECT_EQ(c->ReadText(), (Fields{"REGISTER", "GETNVSBYID", "Cam-West;10.1.2.4/8000;1"}));
    OwnedUnit extra;
    EXPECT_FALSE(c->ReadUnit(&extra, 100));
    // Units that are skipped or ignored do not count as requests; only the lookup of NVS-1002
    // does.
    EXPECT_EQ(m_pServer->RequestCount(), 1u);
}

TEST_F(DirServerTest, OversizedAndEndlessInputStaysBounded) {
    StartServer();
    auto c = Connect();
    // A record that announces 65711 bytes can never complete within the
    // server's 65535-byte buffer; then 200 KB of noise; then a request.
    std::string str = EncodeRecord(MakeRequest(kCmdCount));
    // Overwrites the length at offset 4 of the finished record. 65711 is 176 + 65535, so the
    // announced payload alone would fill the whole buffer.
    WriteU32(reinterpret_cast<uint8_t*>(str.data()) + 4, 65711);
    str += std::string(200000, 'z');
    ASSERT_TRUE(c->SendBytes(str));
    ASSERT_TRUE(c->SendText({"CLIENT", "GETNVSHOSTNUM", "", ""}));
    // A reply shows that the server gave up waiting for the announced record, worked through the
    // noise and found the frame behind it.
    EXPECT_EQ(c->ReadText(), (Fields{"REGISTER", "NVSNUM", "12"}));
}

TEST_F(DirServerTest, RequestSplitIntoSingleBytes) {
    StartServer();
    auto c = Connect();
    std::string str = c->TextFrame({"CLIENT", "GETNVSHOSTNUM", "", ""}) + EncodeRecord(MakeRequest(kCmdCount));
    // With one byte per write the server has to keep an unfinished unit across receives, for both
    // framings and for the change from one to the other.
    for (char ch : str)
        ASSERT_TRUE(c->SendBytes(std::string(1, ch)));
    EXPECT_EQ(c->ReadText()[2], "12");
    Record rec;
    ASSERT_TRUE(c->ReadRecord(&rec));
    EXPECT_EQ(rec.dwValue, 12u);
}

// ---- fault modes ----------------------------------------------------------------

TEST_F(DirServerTest, FaultDelay) {
    ServerOptions options;
    options.iDelayMs = 150;
    StartServer(DefaultDeviceTable(), options);
    auto c = Connect();
    // Taken after connecting and before sending, so the time covers the request and its reply but
    // not the connection setup.
    auto t0 = Clock::now();
    ASSERT_TRUE(c->SendText({"CLIENT", "GETNVSHOSTNUM", "", ""}));
    EXPECT_EQ(c->ReadText()[2], "12");
    // The bound lies 10 ms under the configured 150, which leaves room for rounding in the timers.
    EXPECT_GE(MsSince(t0), 140);
}

// The count runs over both framings together: requests 2 and 4 of the five known ones get no
// reply, one of them a text frame and one a record.
TEST_F(DirServerTest, FaultDropEvery) {
    ServerOptions options;
    options.iDropEvery = 2;
    StartServer(DefaultDeviceTable(), options);
    auto c = Connect();
    ASSERT_TRUE(c->SendText({"CLIENT", "GETNVSBYID", "NVS-1001"}));
    ASSERT_TRUE(c->SendText({"CLIENT", "GETNVSBYID", "NVS-1002"})); // dropped
    ASSERT_TRUE(c->SendRecord(QueryById("NVS-1003")));
    ASSERT_TRUE(c->SendRecord(QueryById("NVS-1004")));     // dropped
    ASSERT_TRUE(c->SendText({"CLIENT", "NOSUCHCOMMAND"})); // ignored, not counted
    // This is request 5 and is answered. If the unknown word before it were counted, it would be
    // number 6 and would be dropped.
    ASSERT_TRUE(c->SendText({"CLIENT", "GETNVSBYID", "NVS-1005"}));
    EXPECT_EQ(c->ReadText()[2], "Cam-East;10.1.2.3/8000;1");
    Record rec;
    ASSERT_TRUE(c->ReadRecord(&rec));
    DeviceEntry e;
    ASSERT_TRUE(DecodeDeviceRecord(rec, &e));
    EXPECT_EQ(e.strId, "NVS-1003");
    EXPECT_EQ(c->ReadText()[2], "Parking-North;10.1.4.20/8001;4");
    OwnedUnit extra;
    EXPECT_FALSE(c->ReadUnit(&extra, 100));
    // Dropped requests are counted as well: 3 answered and 2 dropped.
    EXPECT_EQ(m_pServer->RequestCount(), 5u);
}

TEST_F(DirServerTest, FaultGarbage) {
    ServerOptions options;
    options.bGarbage = true;
    StartServer(DefaultDeviceTable(), options);
    auto c = Connect();
    ASSERT_TRUE(c->SendText({"CLIENT", "GETNVSHOSTNUM", "", ""}));
    // The three requests make 15 reply units: 1 count frame, 12 list records and 2 list frames.
    // All must still be readable with stray bytes between them.
    ASSERT_TRUE(c->SendRecord(MakeRequest(kCmdList)));
    ASSERT_TRUE(c->SendText({"CLIENT", "GETNVSHOSTLIST", "", ""}));
    EXPECT_EQ(c->ReadText()[2], "12");
    Record rec;
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(c->ReadRecord(&rec)) << i;
        EXPECT_EQ(rec.strPayload.size(), 76u);
    }
    EXPECT_EQ(c->ReadText()[2], "8");
    EXPECT_EQ(c->ReadText()[2], "4");
    // 15 units, each behind 1 to 5 bytes.
    EXPECT_GE(c->Splitter().SkippedBytes(), 15u);
    EXPECT_LE(c->Splitter().SkippedBytes(), 75u);
}

TEST_F(DirServerTest, FaultGarbageBytesComeFirst) {
    ServerOptions options;
    options.bGarbage = true;
    StartServer(DefaultDeviceTable(), options);
    auto c = Connect();
    ASSERT_TRUE(c->SendRecord(MakeRequest(kCmdCount)));
    OwnedUnit unit;
    ASSERT_TRUE(c->ReadUnit(&unit));
    EXPECT_EQ(c->Splitter().SkippedBytes(), 1u); // the first unit gets one byte
    // One stray byte and the 176-byte record arrive in the same receive, so the garbage is sent
    // together with its unit and not ahead of it.
    EXPECT_EQ(c->FirstRecvSize(), 177u);
}

TEST_F(DirServerTest, FaultChunk) {
    ServerOptions options;
    options.iChunkSize = 50;
    StartServer(DefaultDeviceTable(), options);
    auto c = Connect();
    auto t0 = Clock::now();
    ASSERT_TRUE(c->SendText({"CLIENT", "GETNVSHOSTLIST", "", ""}));
    Frame first, second;
    EXPECT_EQ(c->ReadText(3000, &first)[2], "8");
    EXPECT_EQ(c->ReadText(3000, &second)[2], "4");
    // The reply leaves in 50-byte pieces with at least 1 ms between them, so
    // a receive sees whole pieces (or, late, all of them) and the reply takes (pieces - 1) ms at least.
    size_t cbTotal = first.wFrameLength + second.wFrameLength;
    // Division rounded up: 400 bytes give 449 / 50 = 8 pieces, and 401 bytes give 450 / 50 = 9.
    long long llPieces = static_cast<long long>((cbTotal + 49) / 50);
    // With only a few pieces the time check below would mean little, so the reply must be longer
    // than 500 bytes.
    ASSERT_GT(llPieces, 10);
    EXPECT_TRUE(c->FirstRecvSize() % 50 == 0 || c->FirstRecvSize() == cbTotal) << c->FirstRecvSize();
    // N pieces have N - 1 gaps of at least 1 ms each. The clock was started before the request was
    // sent, so it covers all of them.
    EXPECT_GE(MsSince(t0), llPieces - 1);
}

TEST_F(DirServerTest, FaultCloseAfter) {
    ServerOptions options;
    options.iCloseAfter = 2;
    StartServer(DefaultDeviceTable(), options);
    auto c = Connect();
    // Three requests in one write: two are answered, then the stream ends.
    std::string str = c->TextFrame({"CLIENT", "GETNVSHOSTNUM", "", ""});
    str += EncodeRecord(MakeRequest(kCmdCount));
    str += c->TextFrame({"CLIENT", "GETNVSHOSTNUM", "", ""});
    ASSERT_TRUE(c->SendBytes(str));
    EXPECT_EQ(c->ReadText()[2], "12");
    Record rec;
    ASSERT_TRUE(c->ReadRecord(&rec));
    EXPECT_EQ(rec.dwValue, 12u);
    // The third request was already in the same write as the others, yet the stream ends where its
    // reply would have come.
    EXPECT_TRUE(c->ReadEof());
    // A new connection is served again.
    auto c2 = Connect();
    ASSERT_TRUE(c2->SendText({"CLIENT", "GETNVSHOSTNUM", "", ""}));
    // The limit counts per connection: this is the third answer of the server, but the first one
    // on this connection.
    EXPECT_EQ(c2->ReadText()[2], "12");
}

TEST_F(DirServerTest, VerboseLinesGoToTheLogFunction) {
    // The log function holds its own shared pointers to the lines and the mutex, so both stay
    // alive as long as the server keeps the function, whatever way the test ends.
    auto pLines = std::make_shared<std::vector<std::string>>();
    auto pMutex = std::make_shared<std::mutex>();
    ServerOptions options;
    options.bVerbose = true;
    options.fnLog = [pLines, pMutex](const std::string& strLine) {
        std::lock_guard<std::mutex> lock(*pMutex);
        pLines->push_back(strLine);
    };
    StartServer(DefaultDeviceTable(), options);
    auto c = Connect();
    ASSERT_TRUE(c->SendText({"CLIENT", "GETNVSBYID", "NVS-1001"}));
    ASSERT_FALSE(c->ReadText().empty());
    ASSERT_TRUE(c->SendRecord(QueryByName("lobby-01")));
    Record rec;
    ASSERT_TRUE(c->ReadRecord(&rec));
    // Server threads may still be logging, so reading needs the lock. It is declared after the
    // client and therefore released before the client closes, which leaves the server free to log
    // that closing.
    std::lock_guard<std::mutex> lock(*pMutex);
    std::string strAll;
    for (const auto& s : *pLines)
        strAll += s + "\n";
    // The test does not wait for the lines. It relies on each line being logged before the reply
    // it belongs to can be read.
    EXPECT_NE(strAll.find("text GETNVSBYID NVS-1001 -> GETNVSBYID"), std::string::npos) << strAll;
    EXPECT_NE(strAll.find("record 308 name=lobby-01 -> value 1"), std::string::npos) << strAll;
}

// ---- scale and lifecycle --------------------------------------------------------

TEST_F(DirServerTest, TenThousandDevicesOnBothFramings) {
    StartServer(GenerateDeviceTable(10000));
    auto c = Connect();
    auto t0 = Clock::now();
    // Both lists are requested before anything is read, so the server has to push out the whole
    // record list before it gets to the text list.
    ASSERT_TRUE(c->SendRecord(MakeRequest(kCmdList)));
    ASSERT_TRUE(c->SendText({"CLIENT", "GETNVSHOSTLIST", "", ""}));
    Record rec;
    for (int i = 0; i < 10000; ++i) {
        ASSERT_TRUE(c->ReadRecord(&rec)) << i;
        ASSERT_EQ(rec.dwValue, 10000u);
    }
    size_t nEntries = 0;
    int nFrames = 0;
    while (nEntries < 10000) {
        Fields f = c->ReadText();
        // Also ends the loop when no reply comes: too few fields stop the test before the count in
        // field 2 is used.
        ASSERT_GE(f.size(), 3u);
        ASSERT_EQ(f[1], "NVSLIST");
        nEntries += static_cast<size_t>(std::stoi(f[2]));
        ++nFrames;
    }
    EXPECT_EQ(nEntries, 10000u);
    // 10000 / 8 = 1250, so every frame is full and the body limit never cuts one short.
    EXPECT_EQ(nFrames, 1250);
    // Covers both complete lists, including the decoding on the client's side.
    EXPECT_LT(MsSince(t0), 2000);
}

TEST_F(DirServerTest, ManySimultaneousClients) {
    // Client and server run in one process, so every connection takes two descriptors: 1024
    // clients need 2048, besides the files already open.
    tavrin::platform::server::RaiseOpenFileLimit();
    StartServer();
    constexpr int kClients = 1024;
    std::vector<std::unique_ptr<RawClient>> vec;
    for (int i = 0; i < kClients; ++i) {
        // Built directly instead of through Connect, so that the first failed connection ends the
        // test and reports its index.
        vec.push_back(std::make_unique<RawClient>(m_pServer->Port()));
        ASSERT_TRUE(vec.back()->Connected()) << i;
    }
    // All requests go out before any reply is read, so every connection has work pending at the
    // same time.
    for (auto& c : vec)
        ASSERT_TRUE(c->SendRecord(MakeRequest(kCmdCount)));
    for (auto& c : vec) {
        Record rec;
        ASSERT_TRUE(c->ReadRecord(&rec));
        EXPECT_EQ(rec.dwValue, 12u);
    }
    // The request count belongs to the server and adds up over all connections, one request from
    // each here.
    EXPECT_EQ(m_pServer->RequestCount(), static_cast<uint64_t>(kClients));
}

TEST_F(DirServerTest, StopIsPromptWithBusyAndIdleClients) {
    StartServer(GenerateDeviceTable(10000));
    auto idle = Connect();
    auto busy = Connect();
    // The busy client asks for 2.5 MB of records and never reads them.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(busy->SendRecord(MakeRequest(kCmdList)));
    // Gives the server time to take up the requests and fill the socket buffers, so that Stop
    // meets a thread that is in the middle of sending.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto t0 = Clock::now();
    m_pServer->Stop();
    EXPECT_LT(MsSince(t0), 1000);
    // The idle client sent no request at all; it sees an orderly end of its stream once the server
    // has stopped.
    EXPECT_TRUE(idle->ReadEof());
    m_pServer->Stop(); // again: nothing happens
}

TEST_F(DirServerTest, StopDuringDelay) {
    ServerOptions options;
    // The delay is far longer than the time allowed for Stop, so the test passes only if Stop cuts
    // the delay short instead of waiting for it to run out.
    options.iDelayMs = 60000;
    StartServer(DefaultDeviceTable(), options);
    auto c = Connect();
    ASSERT_TRUE(c->SendText({"CLIENT", "GETNVSHOSTNUM", "", ""}));
    // Lets the request reach the server, so that the delay is already running when Stop is called.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto t0 = Clock::now();
    m_pServer->Stop();
    EXPECT_LT(MsSince(t0), 1000);
}

TEST(DirServerLifecycle, StartFailuresReportAMessage) {
    ServerOptions bad;
    bad.strListen = "not-an-address";
    CDirServer server(DefaultDeviceTable(), bad);
    std::string strError;
    EXPECT_FALSE(server.Start(&strError));
    // The message has to name the address that was refused, so a user can see which setting is
    // wrong.
    EXPECT_NE(strError.find("not-an-address"), std::string::npos) << strError;
    EXPECT_EQ(server.Port(), 0);

    CDirServer first(DefaultDeviceTable(), ServerOptions{});
    // The error string is optional; Start can be called without one.
    ASSERT_TRUE(first.Start());
    EXPECT_FALSE(first.Start(&strError)); // started already
    ServerOptions same;
    // Takes the port the first server really got, which also shows that the refused second Start
    // left that server and its port as they were.
    same.wPort = first.Port();
    CDirServer second(DefaultDeviceTable(), same);
    // SO_REUSEADDR does not let two listeners share a port.
    EXPECT_FALSE(second.Start(&strError));
    EXPECT_NE(strError.find(std::to_string(first.Port())), std::string::npos) << strError;
}

TEST(DirServerLifecycle, DestructorStopsARunningServer) {
    // Kept outside the block because the port is still needed after the server is gone.
    uint16_t wPort = 0;
    {
        CDirServer server(DefaultDeviceTable(), ServerOptions{});
        ASSERT_TRUE(server.Start());
        wPort = server.Port();
        // Locals are destroyed in reverse order, so the client closes first and the server's
        // destructor then runs without any call to Stop.
        RawClient c(wPort);
        ASSERT_TRUE(c.SendRecord(MakeRequest(kCmdCount)));
        Record rec;
        ASSERT_TRUE(c.ReadRecord(&rec));
    }
    RawClient late(wPort);
    // A refused connection proves that the destructor closed the listener and did not just end the
    // client's thread.
    EXPECT_FALSE(late.Connected());
}

// ---- a network service that holds up ---------------------------------------------

namespace {

// Collects the lines a server logs, from any of its threads. Shared with the
// server's log function, which may still run while a failed test unwinds.
struct LogLines : std::enable_shared_from_this<LogLines> {
    // Guards vec, which server threads append to while the test reads it.
    std::mutex mtx;
    std::vector<std::string> vec;

    // The returned function holds a shared pointer to this object, so the object must have been
    // made with make_shared; without an owning shared pointer, shared_from_this fails.
    std::function<void(const std::string&)> Sink() {
        return [p = shared_from_this()](const std::string& str) {
            std::lock_guard<std::mutex> lock(p->mtx);
            p->vec.push_back(str);
        };
    }
    // Returns a copy so that callers can search at leisure without holding the lock, which would
    // stall the server threads that want to log.
    std::vector<std::string> Copy() {
        std::lock_guard<std::mutex> lock(mtx);
        return vec;
    }
    // Waits up to 3 s for a line holding strPart.
    bool WaitFor(const std::string& strPart) {
        auto until = Clock::now() + std::chrono::seconds(3);
        // Looks before the first sleep, so a line that is already there is found at once, and
        // looks at least once in any case.
        do {
            for (const std::string& str : Copy())
                if (str.find(strPart) != std::string::npos)
                    return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (Clock::now() < until);
        return false;
    }
};

// Polls until the count is exactly nClients, for up to 3 s. This is needed because a connect
// succeeds as soon as the system has queued the connection, which can be before the server has
// accepted and counted it.
bool WaitForClients(const CDirServer& server, size_t nClients) {
    auto until = Clock::now() + std::chrono::seconds(3);
    while (server.ClientCount() != nClients) {
        if (Clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace

TEST_F(DirServerTest, VerboseLinesNameTheClient) {
    auto pLog = std::make_shared<LogLines>();
    LogLines& log = *pLog;
    ServerOptions options;
    options.bVerbose = true;
    // Only answered requests bring the closing nearer. Client a sends five units, two of them
    // ignored, and is closed after the third answer; client b gets one answer and closes by
    // itself.
    options.iCloseAfter = 3;
    options.fnLog = log.Sink();
    StartServer(DefaultDeviceTable(), options);
    auto a = Connect();
    auto b = Connect();
    // The client's local endpoint is the peer address the server sees, so it can be looked for in
    // the server's log lines.
    const std::string strA = a->LocalEndpoint(), strB = b->LocalEndpoint();
    ASSERT_FALSE(strA.empty());
    ASSERT_TRUE(a->SendText({"CLIENT", "GETNVSHOSTNUM", "", ""}));
    ASSERT_TRUE(b->SendRecord(MakeRequest(kCmdCount)));
    ASSERT_TRUE(a->SendText({"NOTCLIENT", "X"}));            // ignored text unit
    ASSERT_TRUE(b->SendRecord(MakeRequest(999)));            // ignored record
    ASSERT_TRUE(a->SendText({"CLIENT", "NOSUCHWORD"}));      // ignored command
    ASSERT_TRUE(a->SendText({"CLIENT", "GETNVSBYID", "x"})); // answered
    ASSERT_TRUE(a->SendText({"CLIENT", "GETNVSBYID", "y"})); // answered, then closed
    EXPECT_FALSE(a->ReadText().empty());
    Record rec;
    EXPECT_TRUE(b->ReadRecord(&rec));
    b->Close();
    // The closing line is the last one of a connection. Waiting for both of them means that the
    // lines counted below are complete.
    ASSERT_TRUE(log.WaitFor(strA + " closed (close-after)"));
    ASSERT_TRUE(log.WaitFor(strB + " closed"));
    // Every line of a connection names its client; each client has its lines.
    size_t nA = 0, nB = 0;
    for (const std::string& str : log.Copy()) {
        // The spaces on both sides keep an endpoint from matching inside a longer one, as port
        // 4123 would inside 41234.
        bool bA = str.find(" " + strA + " ") != std::string::npos;
        bool bB = str.find(" " + strB + " ") != std::string::npos;
        // True when exactly one client is named. A line with no client or with both would fail
        // here, so the server may not log general lines in this setup.
        EXPECT_TRUE(bA != bB) << str;
        nA += bA;
        nB += bB;
    }
    EXPECT_EQ(nA, 7u); // opened, 2 ignored, 3 answered, closed
    EXPECT_EQ(nB, 4u); // opened, 1 answered, 1 ignored, closed
}

TEST_F(DirServerTest, WireViewSeesEveryUnitOfItsClient) {
    // Holds a copy of the bytes, because the callback gets only a pointer and a length and the
    // events are examined long after the call.
    struct Event {
        std::string strClient;
        EWireEvent eEvent;
        std::string strBytes;
    };
    auto pEvents = std::make_shared<std::vector<Event>>();
    auto pMutex = std::make_shared<std::mutex>();
    ServerOptions options;
    options.bGarbage = true;
    options.fnWire = [pEvents, pMutex](const std::string& strClient, EWireEvent eEvent, const uint8_t* p, size_t cb) {
        std::lock_guard<std::mutex> lock(*pMutex);
        pEvents->push_back({strClient, eEvent, std::string(reinterpret_cast<const char*>(p), cb)});
    };
    StartServer(DefaultDeviceTable(), options);
    auto c = Connect();
    const std::string strFrame = c->TextFrame({"CLIENT", "GETNVSHOSTNUM", "", ""});
    const std::string strRecord = EncodeRecord(MakeRequest(kCmdCount));
    ASSERT_TRUE(c->SendBytes("junk" + strFrame + strRecord));
    EXPECT_EQ(c->ReadText(), (Fields{"REGISTER", "NVSNUM", "12"}));
    Record rec;
    ASSERT_TRUE(c->ReadRecord(&rec));
    c->Close();
    // After the client count has dropped to 0 the connection is finished, so the list of events is
    // complete before it is compared.
    ASSERT_TRUE(WaitForClients(*m_pServer, 0));

    std::lock_guard<std::mutex> lock(*pMutex);
    // The first event sets the name that all later ones must repeat. The test asks only that it
    // stays the same, not what it looks like.
    const std::string strClient = pEvents->empty() ? "" : pEvents->front().strClient;
    std::vector<std::pair<EWireEvent, std::string>> vecSeen;
    for (const Event& e : *pEvents) {
        EXPECT_EQ(e.strClient, strClient);
        vecSeen.emplace_back(e.eEvent, e.strBytes);
    }
    // The stray bytes, each request as it arrived, and each reply with the
    // garbage put before it (1 byte, then 2).
    std::string strCountReply = EncodeFrame("REGISTER\tNVSNUM\t12\n\n\n", 0);
    // Only the command and the value are set; the other fields keep their defaults, as they must
    // in the server's reply for the bytes to match.
    Record reply;
    reply.dwCommand = kCmdCount;
    reply.dwValue = 12;
    // Both requests arrive in one write, yet the second is reported only after the reply to the
    // first has been sent: units are taken and answered one at a time.
    const std::vector<std::pair<EWireEvent, std::string>> vecExpected = {
        {EWireEvent::Skipped, "junk"},          // bytes that began no unit
        {EWireEvent::Received, strFrame},       // the text request, whole
        {EWireEvent::Sent, "~"},                // garbage before the reply
        {EWireEvent::Sent, strCountReply},      // the reply frame
        {EWireEvent::Received, strRecord},      // the record request
        {EWireEvent::Sent, "~*"},               // garbage before the reply
        {EWireEvent::Sent, EncodeRecord(reply)} // the reply record
    };
    EXPECT_TRUE(vecSeen == vecExpected) << "events: " << vecSeen.size();
}

TEST_F(DirServerTest, MaxClientsClosesFurtherConnectionsAtOnceAndLogsThem) {
    auto pLog = std::make_shared<LogLines>();
    LogLines& log = *pLog;
    ServerOptions options;
    options.iMaxClients = 2;
    options.bVerbose = true;
    options.fnLog = log.Sink();
    StartServer(DefaultDeviceTable(), options);
    auto a = Connect();
    auto b = Connect();
    // Both clients must be counted before the third one connects; otherwise the limit might not be
    // reached yet and the extra client could be let in.
    ASSERT_TRUE(WaitForClients(*m_pServer, 2));

    // The connect itself succeeds, because the system completes it before the server decides. The
    // refusal shows only as an end of stream.
    auto extra = Connect();
    const std::string strExtra = extra->LocalEndpoint();
    auto t0 = Clock::now();
    // Closed at once, without a reply to what it sent.
    extra->SendRecord(MakeRequest(kCmdCount));
    EXPECT_TRUE(extra->ReadEof());
    EXPECT_LT(MsSince(t0), 1000);
    EXPECT_TRUE(log.WaitFor("closed " + strExtra + " at once: 2 clients connected (--max-clients 2)"));
    EXPECT_EQ(m_pServer->ClientCount(), 2u);

    // The held ones are served as before; when one leaves, a new one gets in.
    ASSERT_TRUE(a->SendRecord(MakeRequest(kCmdCount)));
    Record rec;
    EXPECT_TRUE(a->ReadRecord(&rec));
    b->Close();
    // The server notices the closed connection a moment later. Without this wait the next client
    // could arrive while both places still count as taken.
    ASSERT_TRUE(WaitForClients(*m_pServer, 1));
    auto late = Connect();
    ASSERT_TRUE(late->SendRecord(MakeRequest(kCmdCount)));
    EXPECT_TRUE(late->ReadRecord(&rec));
    EXPECT_EQ(rec.dwValue, 12u);
}

TEST_F(DirServerTest, IdleClientsNeverWakeTheirThreads) {
    // Waiting connections block in their receive: none wakes up with nothing
    // to read, however long they wait. (What this costs in CPU is measured
    // outside the tests; see docs/DIRSERVER.md.)
    tavrin::platform::server::RaiseOpenFileLimit();
    StartServer();
    std::vector<std::unique_ptr<RawClient>> vec;
    for (int i = 0; i < 200; ++i)
        vec.push_back(Connect());
    // Every client must be accepted first, or the quiet period below would not cover all 200
    // connections.
    ASSERT_TRUE(WaitForClients(*m_pServer, vec.size()));
    // A receive that gave up and tried again at intervals shorter than this would show in the
    // wakeup count.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(m_pServer->IdleWakeups(), 0u);
    // And they are still served.
    ASSERT_TRUE(vec.back()->SendRecord(MakeRequest(kCmdCount)));
    Record rec;
    EXPECT_TRUE(vec.back()->ReadRecord(&rec));
}

// Client and server share the process and so its descriptor limit, which makes it possible to
// starve the server from within the test.
TEST_F(DirServerTest, OutOfDescriptorsClosesTheWaitingClientAndRecovers) {
    auto pLog = std::make_shared<LogLines>();
    LogLines& log = *pLog;
    ServerOptions options;
    options.bVerbose = true;
    options.fnLog = log.Sink();
    StartServer(DefaultDeviceTable(), options);
    auto a = Connect();
    // The first client must have got its descriptor on the server's side before the limit is
    // tightened.
    ASSERT_TRUE(WaitForClients(*m_pServer, 1));
    if (!net::LeaveOneFreeDescriptor())
        GTEST_SKIP() << "no descriptor limit here";
    // The client takes the last descriptor: the server cannot accept it on
    // one of its own, so it is closed at once instead of waiting for ever
    // (and the accept thread does not spin on a listener that stays ready).
    auto starved = std::make_unique<RawClient>(m_pServer->Port());
    // The outcomes are kept in variables and checked later. A fatal assertion at this point would
    // leave the test with the tight limit still in force for the tests that follow.
    bool bConnected = starved->Connected();
    const std::string strStarved = bConnected ? starved->LocalEndpoint() : "";
    bool bEof = bConnected && starved->ReadEof();
    bool bLogged = log.WaitFor("closed " + strStarved + " at once: out of descriptors");
    // Restores room for descriptors before anything is asserted; the last part of the test needs
    // it too, as a new connection takes two.
    net::RaiseOpenFileLimit();
    ASSERT_TRUE(bConnected);
    EXPECT_TRUE(bEof);
    EXPECT_TRUE(bLogged);
    starved.reset();
    // A new client gets a normal answer, so the accept thread is still at work after the shortage.
    auto b = Connect();
    ASSERT_TRUE(b->SendRecord(MakeRequest(kCmdCount)));
    Record rec;
    EXPECT_TRUE(b->ReadRecord(&rec));
}

// The directory server: an accept thread and one thread per connection.
// Each connection thread feeds its received bytes to a stream splitter and
// answers every complete unit in stream order; replies are built into one
// buffer and leave in large writes.
//
// An idle server stays idle however many clients it holds: a connection
// thread blocks in its receive until bytes arrive or Stop shuts the socket
// down, finished connections are joined only when one has finished, and the
// accept thread wakes a few times a second to see Stop.
#include "dirserver.h"

#include "dirserver_codec.h"
#include "server_net.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace tavrin::dirserver {

namespace net = tavrin::platform::server;
using namespace codec;
using tavrin::platform::kInvalidSocket;
using tavrin::platform::SocketHandle;

namespace {

// The wait of one accept call. It bounds how long Stop waits for an idle accept thread and how
// late a finished connection is joined, and it is also the pause after a quick accept failure.
constexpr int kAcceptPollMs = 50;
// Size of the receive buffer of each connection; a unit may be larger, since the splitter collects
// the pieces.
constexpr size_t kRecvChunk = 16384;
constexpr size_t kFlushSize = 256 * 1024; // a reply buffer leaves once it holds this much
constexpr int kLingerMs = 500;            // close-after: how long to wait for the peer's end
constexpr size_t kMaxEntriesPerListReply = 8;

// Changes ASCII letters only and ignores the locale; other bytes stay as they are. The name index
// and FindByName both go through it, so their keys agree.
std::string Lower(std::string_view text) {
    std::string str(text);
    for (char& ch : str)
        if (ch >= 'A' && ch <= 'Z')
            ch = static_cast<char>(ch - 'A' + 'a');
    return str;
}

// Builds a text reply from its fields; a reply that would not fit a frame is
// cut to the largest body a frame carries.
std::string ReplyBody(const std::vector<std::string>& vecFields) {
    std::string str = JoinCommand(vecFields);
    if (str.size() > kMaxBodySize) {
        // Makes room for the terminator first, so a cut body is exactly kMaxBodySize bytes long
        // and still ends as a command must.
        str.resize(kMaxBodySize - kTerminator.size());
        str += kTerminator;
    }
    return str;
}

// pItems must point to at least nItems strings. Empty items keep their separators, so later items
// do not move up.
std::string JoinItems(const std::string* pItems, int nItems) {
    std::string str;
    for (int k = 0; k < nItems; ++k) {
        if (k > 0)
            str += kItemSep;
        str += pItems[k];
    }
    return str;
}

// The NVSLIST bodies for the whole table: at most 8 entries and at most
// 1440 bytes each; an entry too long for a frame of its own is cut.
std::vector<std::string> BuildListBodies(const DeviceTable& table) {
    const std::string strHead = "REGISTER\tNVSLIST\t";
    std::vector<std::string> vecBodies;
    const auto& vecDev = table.vecDevices;
    if (vecDev.empty()) {
        vecBodies.push_back(ReplyBody({"REGISTER", "NVSLIST", "0"}));
        return vecBodies;
    }
    // The longest entry that fits a body of its own, where the count is the single digit 1. With
    // the 17 bytes of strHead and a limit of 1440, that is 1421 less the terminator.
    const size_t cbMaxEntry = kMaxBodySize - strHead.size() - 1 /* "1" */ - 1 /* tab */ - kTerminator.size();
    size_t i = 0;
    while (i < vecDev.size()) {
        // The entries are gathered apart from the head, because the count that precedes them is
        // known only when the body is full.
        std::string strEntries;
        size_t n = 0;
        while (i < vecDev.size() && n < kMaxEntriesPerListReply) {
            std::string strEntry = JoinItems(vecDev[i].strListItems, 6);
            if (strEntry.size() > cbMaxEntry)
                strEntry.resize(cbMaxEntry);
            size_t cbBody = strHead.size() + std::to_string(n + 1).size() + strEntries.size() + 1 + strEntry.size() +
                            kTerminator.size();
            // An entry that does not fit is not consumed and opens the next body. The test n > 0
            // lets the first entry in regardless, so every pass of the outer loop takes at least
            // one device and the loop ends.
            if (n > 0 && cbBody > kMaxBodySize)
                break;
            strEntries += kFieldSep;
            strEntries += strEntry;
            ++n;
            ++i;
        }
        vecBodies.push_back(strHead + std::to_string(n) + strEntries + std::string(kTerminator));
    }
    return vecBodies;
}

// The replies to record 307: one 252-byte record per device with the total
// count as value; for an empty table a single 176-byte record with value 0.
std::string BuildRecordList(const DeviceTable& table) {
    std::string str;
    const auto& vecDev = table.vecDevices;
    if (vecDev.empty()) {
        Record rec;
        rec.dwCommand = kCmdList;
        AppendRecord(&str, rec);
        return str;
    }
    // AddUnits later cuts this string at fixed steps, so every record in it must be
    // kDeviceRecordSize long. For 12 devices that is 3024 bytes, each record with the value 12.
    str.reserve(vecDev.size() * kDeviceRecordSize);
    for (const Device& d : vecDev)
        AppendDeviceRecord(&str, kCmdList, static_cast<uint32_t>(vecDev.size()), EntryOf(d));
    return str;
}

// Owned by listClients, while its thread works through a plain pointer. The object may therefore
// be destroyed only after the thread is joined, which Reap takes care of.
struct Client {
    std::mutex mtx; // guards hSocket against close while Stop shuts it down
    SocketHandle hSocket = kInvalidSocket;
    std::thread thread;
    uint64_t nId = 0;
    std::string strPeer; // "ADDR:PORT"
    // Its own place in listClients, so that Reap can take it out without a search. List iterators
    // stay valid while other elements come and go.
    std::list<std::unique_ptr<Client>>::iterator itSelf;
};

// The state of one server, shared by its accept and connection threads.
struct ServerCore {
    // Not changed after construction. Connection threads read it, and everything built from it,
    // without a lock, and the Device pointers they get from the lookups rely on that too.
    DeviceTable table;
    ServerOptions options;

    // Built once from the table; read-only while serving.
    std::vector<std::string> vecListBodies;
    std::string strRecordList;
    std::unordered_map<std::string, size_t> mapById;   // first device with the id
    std::unordered_map<std::string, size_t> mapByName; // lower-case name cut to 31 bytes

    SocketHandle hListen = kInvalidSocket;
    uint16_t wPort = 0;
    // Stays true after Stop, so a stopped server cannot be started again.
    bool bStarted = false;
    // Stop sets it while holding mtxClients. Admit depends on that; the loops elsewhere just poll
    // it.
    std::atomic<bool> bStop{false};
    std::thread acceptThread;
    std::mutex mtxClients;                          // guards the three below
    std::list<std::unique_ptr<Client>> listClients; // every connection not yet joined
    std::vector<Client*> vecFinished;               // connections whose thread has ended, to join
    size_t nLive = 0;                               // connections whose thread has not ended
    // Used only by Admit under mtxClients. Refused connections do not use up an id.
    uint64_t nNextClientId = 1;
    std::atomic<uint64_t> nRequests{0};
    std::atomic<uint64_t> nIdleWakeups{0};
    // Serialises log lines and wire events from all threads.
    std::mutex mtxLog;
    // Held for the whole of Start and Stop, so a second caller of Stop returns only when the first
    // has finished. It is taken before mtxClients, and that before a client's mtx.
    std::mutex mtxLifecycle;

    ServerCore(DeviceTable t, ServerOptions o) : table(std::move(t)), options(std::move(o)) {
        vecListBodies = BuildListBodies(table);
        strRecordList = BuildRecordList(table);
        for (size_t i = 0; i < table.vecDevices.size(); ++i) {
            // emplace keeps the first entry, so among devices with equal ids, or with names that
            // agree in the first 31 bytes, the earliest in the table wins.
            mapById.emplace(table.vecDevices[i].strId, i);
            mapByName.emplace(Lower(std::string_view(table.vecDevices[i].strName).substr(0, kNameWidth - 1)), i);
        }
    }

    // The callback runs under mtxLog, so a slow one holds up every thread that logs. It must not
    // call Stop, which would wait for the very thread the callback runs on.
    void Log(const std::string& strLine) {
        std::lock_guard<std::mutex> lock(mtxLog);
        if (options.fnLog)
            options.fnLog(strLine);
        else
            std::cerr << strLine << '\n' << std::flush;
    }

    // fnWire must be set, which CConnection checks through m_bWire. The bytes lie in buffers that
    // are reused, so the callback has to copy what it wants to keep.
    void Wire(const std::string& strClient, EWireEvent eEvent, const void* p, size_t cb) {
        std::lock_guard<std::mutex> lock(mtxLog);
        options.fnWire(strClient, eEvent, static_cast<const uint8_t*>(p), cb);
    }

    const Device* FindById(const std::string& strId) const {
        auto it = mapById.find(strId);
        return it == mapById.end() ? nullptr : &table.vecDevices[it->second];
    }
    const Device* FindByName(const std::string& strName) const {
        // The same cut and the same case folding as in the constructor; a change to one needs the
        // other.
        auto it = mapByName.find(Lower(std::string_view(strName).substr(0, kNameWidth - 1)));
        return it == mapByName.end() ? nullptr : &table.vecDevices[it->second];
    }

    // Sleeps, waking early when the server stops.
    void Pause(int iMs) const {
        // Sleeps in slices of at most 10 ms and looks at bStop between them: a pause of 25 ms is
        // slept as 10, 10 and 5. The steady clock keeps it unaffected by changes of the system
        // time.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMs);
        while (!bStop.load()) {
            auto now = std::chrono::steady_clock::now();
            if (now >= until)
                return;
            std::chrono::steady_clock::duration left = until - now;
            std::this_thread::sleep_for(
                std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(10)));
        }
    }

    void AcceptLoop();
    void Admit(SocketHandle hSocket, std::string strPeer);
    void Reap(bool bAll);
};

// One connection: receives, splits, answers.
class CConnection {
public:
    CConnection(ServerCore& server, Client& client) : m_server(server), m_client(client), m_opt(server.options) {}

    // Receives, feeds the splitter and answers all complete units before it receives again. It
    // ends on Stop, on the peer's end, on a failed send or after the last reply that close-after
    // allows. The caller closes the socket.
    void Run() {
        if (m_opt.bVerbose)
            Log("opened");
        std::vector<char> vecBuf(kRecvChunk);
        CStreamSplitter splitter;
        while (!m_server.bStop.load() && !m_bClose && !m_bFailed) {
            // No time-out: Stop shuts the socket down, which ends this wait.
            int n = net::RecvTimeout(m_client.hSocket, vecBuf.data(), static_cast<int>(vecBuf.size()), -1);
            // A return of -2 means the wait ended without data; the connection goes on and the
            // event is only counted.
            if (n == -2) {
                m_server.nIdleWakeups.fetch_add(1);
                continue;
            }
            // Zero is the end of the peer's stream and other negative values are errors; both end
            // the connection.
            if (n <= 0)
                break;
            splitter.Feed(vecBuf.data(), static_cast<size_t>(n));
            for (;;) {
                // Checked before each unit, so requests that arrived together with the last one
                // allowed by close-after are left unanswered.
                if (m_bClose || m_bFailed || m_server.bStop.load())
                    break;
                Unit unit;
                // Next may pass over bytes that form no unit. The growth of this counter tells how
                // many this one call skipped.
                uint64_t cbSkippedBefore = splitter.SkippedBytes();
                bool bUnit = splitter.Next(&unit);
                if (m_bWire) {
                    size_t cbSkipped = static_cast<size_t>(splitter.SkippedBytes() - cbSkippedBefore);
                    // Skipped bytes lie directly before the unit, or before the scan position when
                    // no unit was found. With 3 stray bytes ahead of a frame, they are reported
                    // from pData - 3, and before the frame itself, so events keep stream order.
                    if (cbSkipped > 0)
                        m_server.Wire(m_client.strPeer, EWireEvent::Skipped,
                                      (bUnit ? unit.pData : splitter.ScanPosition()) - cbSkipped, cbSkipped);
                    if (bUnit)
                        m_server.Wire(m_client.strPeer, EWireEvent::Received, unit.pData, unit.cbSize);
                }
                if (!bUnit)
                    break;
                HandleUnit(unit);
            }
        }
        // Lingering makes sense only after a complete last reply; after a failed send or on Stop
        // the socket is closed directly.
        if (m_bClose && !m_bFailed && !m_server.bStop.load())
            LingeringClose(vecBuf);
        if (m_opt.bVerbose)
            Log(std::string("closed") + (m_bClose ? " (close-after)" : "") + ", " + std::to_string(m_nAnswered) +
                (m_nAnswered == 1 ? " request" : " requests"));
    }

private:
    void Log(const std::string& strWhat) {
        m_server.Log("conn " + std::to_string(m_client.nId) + " " + m_client.strPeer + " " + strWhat);
    }

    // After --close-after: the peer gets its last reply and the end of the
    // stream; what it still sends is read and discarded for a short while, so
    // that the close does not turn into a reset that could destroy the reply.
    void LingeringClose(std::vector<char>& vecBuf) {
        // Ends only the sending direction, so the peer sees the end of the stream while its own
        // data can still be read.
        net::ShutdownSend(m_client.hSocket);
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMs);
        while (!m_server.bStop.load() && std::chrono::steady_clock::now() < until) {
            // Waits in steps of 20 ms so that Stop is noticed soon. Data and time-outs both
            // continue the loop until kLingerMs has passed.
            int n = net::RecvTimeout(m_client.hSocket, vecBuf.data(), static_cast<int>(vecBuf.size()), 20);
            if (n == 0 || n == -1)
                break;
        }
    }

    // A unit that cannot be decoded is dropped without a reply and is not counted as a request.
    void HandleUnit(const Unit& unit) {
        if (unit.kind == UnitKind::Frame) {
            Frame frame;
            if (DecodeFrame(unit.pData, unit.cbSize, &frame))
                HandleText(frame);
        } else {
            Record rec;
            if (DecodeRecord(unit.pData, unit.cbSize, &rec))
                HandleRecord(rec);
        }
    }

    // ---- text commands ----

    void HandleText(const Frame& frame) {
        std::vector<std::string> vecFields = Split(CommandText(frame.strBody), kFieldSep);
        // A missing argument reads as an empty string, so short commands need no length checks.
        // The result is a reference, hence the static empty string.
        auto field = [&](size_t i) -> const std::string& {
            static const std::string strEmpty;
            return i < vecFields.size() ? vecFields[i] : strEmpty;
        };
        const std::string& strWord = field(1);
        // Requests carry CLIENT in field 0, while the replies carry REGISTER. Any other unit gets
        // no reply.
        if (field(0) != "CLIENT") {
            if (m_opt.bVerbose)
                Log("ignored text unit: field 0 is '" + field(0) + "'");
            return;
        }
        if (strWord == "GETNVSHOSTNUM") {
            std::string strCount = std::to_string(m_server.table.vecDevices.size());
            if (!BeginReply("text GETNVSHOSTNUM -> NVSNUM " + strCount))
                return;
            AddFrame(ReplyBody({"REGISTER", "NVSNUM", strCount}));
            EndReply();
        } else if (strWord == "GETNVSHOSTLIST") {
            // All frames of the list form one reply, so the request counts once for the drop and
            // close-after options. The 12 sample devices leave as two frames with 8 and 4 entries.
            if (!BeginReply("text GETNVSHOSTLIST -> NVSLIST " + std::to_string(m_server.table.vecDevices.size()) +
                            " entries in " + std::to_string(m_server.vecListBodies.size()) + " frames"))
                return;
            for (const std::string& strBody : m_server.vecListBodies)
                AddFrame(strBody);
            EndReply();
        } else if (strWord == "GETNVSBYID") {
            const std::string& strId = field(2);
            // Ids are compared exactly, including case, unlike names.
            const Device* pDev = m_server.FindById(strId);
            if (!BeginReply("text GETNVSBYID " + strId + (pDev ? " -> GETNVSBYID" : " -> NOTFOUND")))
                return;
            if (pDev)
                AddFrame(ReplyBody({"REGISTER", "GETNVSBYID", JoinItems(pDev->strQueryItems, 3)}));
            else
                AddFrame(ReplyBody({"REGISTER", "NOTFOUND", strId}));
            EndReply();
        } else if (strWord == "CONNECTNVS") {
            // Arguments 0..6 stand in fields 2..8.
            const std::string& strDeviceId = field(2);
            const std::string& strUser = field(3);
            const std::string& strProxy = field(4);
            // Field 7 is argument 5, as arguments start at field 2. A negative number selects the
            // TIMEOUT reply.
            int32_t iArg5 = ParseNumber(field(7));
            const Device* pDev = m_server.FindById(strDeviceId);
            // The first test that applies decides: an unknown device gives FACTORYIDINVALID even
            // when the user is empty too. Every branch sets at least two fields, as the log line
            // below reads vecReply[1].
            std::vector<std::string> vecReply;
            if (pDev == nullptr)
                vecReply = {"REGISTER", "FACTORYIDINVALID", strDeviceId};
            else if (strUser.empty())
                vecReply = {"REGISTER", "USERINVALID"};
            else if (strProxy == "badproxy")
                vecReply = {"REGISTER", "PROXYINVALID", strProxy};
            else if (iArg5 < 0)
                vecReply = {"REGISTER", "TIMEOUT"};
            else
                vecReply = {"REGISTER",
                            "CONNECTINFO",
                            strDeviceId,
                            strUser,
                            strProxy,
                            pDev->strConnectText,
                            std::to_string(pDev->iConnectNumber)};
            if (!BeginReply("text CONNECTNVS " + strDeviceId + " -> " + vecReply[1]))
                return;
            AddFrame(ReplyBody(vecReply));
            EndReply();
        } else if (m_opt.bVerbose) {
            Log("ignored text command '" + strWord + "'");
        }
    }

    // ---- directory records ----

    void HandleRecord(const Record& req) {
        const auto& vecDev = m_server.table.vecDevices;
        switch (req.dwCommand) {
        case kCmdCount: {
            if (!BeginReply("record 306 -> value " + std::to_string(vecDev.size())))
                return;
            Record rep;
            rep.dwCommand = kCmdCount;
            rep.dwValue = static_cast<uint32_t>(vecDev.size());
            // The two client strings of the request are echoed in the reply.
            rep.strClient1 = req.strClient1;
            rep.strClient2 = req.strClient2;
            std::string str;
            AppendRecord(&str, rep);
            AddUnit(str);
            EndReply();
            break;
        }
        case kCmdList: {
            if (!BeginReply("record 307 -> " + std::to_string(vecDev.size()) + " device records"))
                return;
            // The step must match what BuildRecordList produced: the short fixed record for an
            // empty table, device records otherwise.
            AddUnits(m_server.strRecordList, vecDev.empty() ? kRecordFixedSize : kDeviceRecordSize);
            EndReply();
            break;
        }
        case kCmdQuery: {
            std::string strId = ParamText(req);
            const Device* pDev = nullptr;
            std::string strKey;
            // The id takes precedence. A name is looked at only when no id is given, so an unknown
            // id is answered with value 0 even if the name would match.
            if (!strId.empty()) {
                strKey = "id=" + strId;
                pDev = m_server.FindById(strId);
            } else if (!req.strName.empty()) {
                strKey = "name=" + req.strName;
                pDev = m_server.FindByName(req.strName);
            } else {
                strKey = "(no key)";
            }
            if (!BeginReply("record 308 " + strKey + " -> value " + (pDev ? "1" : "0")))
                return;
            std::string str;
            if (pDev) {
                AppendDeviceRecord(&str, kCmdQuery, 1, EntryOf(*pDev));
            } else {
                // Not found is still answered, by a record without a device, so the requester does
                // not wait in vain.
                Record rep;
                rep.dwCommand = kCmdQuery;
                AppendRecord(&str, rep);
            }
            AddUnit(str);
            EndReply();
            break;
        }
        case kCmdVersion: {
            if (!BeginReply("record 205 -> '" + m_server.table.strVersion + "'"))
                return;
            Record rep;
            rep.dwCommand = kCmdVersion;
            rep.strPayload = m_server.table.strVersion;
            // Leaves one byte for the NUL added below. With the 176-byte fixed part and a record
            // limit of 65711 bytes, up to 65534 bytes of text fit.
            if (rep.strPayload.size() > kMaxRecordSize - kRecordFixedSize - 1)
                rep.strPayload.resize(kMaxRecordSize - kRecordFixedSize - 1);
            rep.strPayload += '\0';
            std::string str;
            AppendRecord(&str, rep);
            AddUnit(str);
            EndReply();
            break;
        }
        default:
            if (m_opt.bVerbose)
                Log("ignored record command " + std::to_string(req.dwCommand));
            break;
        }
    }

    // ---- reply output with the fault modes ----

    // Counts the request; false when --drop-every drops its reply.
    bool BeginReply(const std::string& strWhat) {
        // Counted before the drop test, so with a value of 3 the replies to requests 3, 6, 9 and
        // so on are dropped. On true the caller adds its units and calls EndReply; on false it
        // returns at once.
        ++m_nAnswered;
        m_server.nRequests.fetch_add(1);
        bool bDrop = m_opt.iDropEvery > 0 && m_nAnswered % static_cast<uint64_t>(m_opt.iDropEvery) == 0;
        if (m_opt.bVerbose)
            Log(strWhat + (bDrop ? " (dropped)" : ""));
        // Re-armed for each reply: Send waits once before the first bytes, however many writes the
        // reply takes.
        m_bDelayPending = m_opt.iDelayMs > 0;
        m_bFirstPiece = true;
        // A dropped request ends here, because its caller skips EndReply; it still counts towards
        // close-after.
        if (bDrop)
            EndRequest();
        return !bDrop;
    }

    // Sends what is still buffered, so that no part of a reply waits for the next request.
    void EndReply() {
        Flush();
        EndRequest();
    }

    void EndRequest() {
        if (m_opt.iCloseAfter > 0 && m_nAnswered >= static_cast<uint64_t>(m_opt.iCloseAfter))
            m_bClose = true;
    }

    void AddGarbage() {
        static const char kGarbage[] = "~*~*~";
        // The length runs 1, 2, 3, 4, 5 and then starts again at 1.
        size_t cb = 1 + m_nGarbage++ % 5; // 1 to 5 bytes, none of them a magic byte
        m_strOut.append(kGarbage, cb);
        if (m_bWire)
            m_server.Wire(m_client.strPeer, EWireEvent::Sent, kGarbage, cb);
    }

    void AddFrame(const std::string& strBody) {
        if (m_opt.bGarbage)
            AddGarbage();
        // Marks where this frame starts, as the buffer may already hold earlier units or garbage.
        size_t off = m_strOut.size();
        // Sequence numbers start at 0 on each connection and wrap to 0 after 65535 through the
        // cast.
        AppendFrame(&m_strOut, strBody, static_cast<uint16_t>(m_nSequence++));
        // Reported before Flush can empty the buffer. Sent therefore means queued for sending, and
        // the event appears even if the write fails later.
        if (m_bWire)
            m_server.Wire(m_client.strPeer, EWireEvent::Sent, m_strOut.data() + off, m_strOut.size() - off);
        if (m_strOut.size() >= kFlushSize)
            Flush();
    }

    void AddUnit(const std::string& strUnit) {
        if (m_opt.bGarbage)
            AddGarbage();
        m_strOut += strUnit;
        if (m_bWire)
            m_server.Wire(m_client.strPeer, EWireEvent::Sent, strUnit.data(), strUnit.size());
        if (m_strOut.size() >= kFlushSize)
            Flush();
    }

    // A run of same-sized units, prepared once for all connections.
    void AddUnits(const std::string& strUnits, size_t cbUnit) {
        // Without garbage the prepared string goes to the socket directly, with no copy per
        // connection. Flush comes first so that bytes already buffered keep their place in the
        // stream.
        if (!m_opt.bGarbage) {
            Flush();
            if (m_bWire)
                for (size_t off = 0; off < strUnits.size(); off += cbUnit)
                    m_server.Wire(m_client.strPeer, EWireEvent::Sent, strUnits.data() + off,
                                  std::min(cbUnit, strUnits.size() - off));
            Send(strUnits.data(), strUnits.size());
            return;
        }
        // Garbage has to stand before every single unit, so the run is taken apart and goes
        // through the buffer.
        for (size_t off = 0; off < strUnits.size(); off += cbUnit)
            AddUnit(strUnits.substr(off, cbUnit));
    }

    void Flush() {
        if (m_strOut.empty())
            return;
        Send(m_strOut.data(), m_strOut.size());
        // Cleared even when the send failed; m_bFailed then ends the connection, so the bytes are
        // not needed again. The string can be filled again for the next reply.
        m_strOut.clear();
    }

    // All output passes through here. A failure is remembered in m_bFailed, which turns later
    // calls into no-ops and ends the loop in Run.
    void Send(const char* p, size_t cb) {
        if (m_bFailed)
            return;
        if (m_bDelayPending) {
            m_server.Pause(m_opt.iDelayMs);
            m_bDelayPending = false;
        }
        if (m_opt.iChunkSize <= 0) {
            if (net::SendAll(m_client.hSocket, p, cb) != 0)
                m_bFailed = true;
            return;
        }
        const size_t cbPiece = static_cast<size_t>(m_opt.iChunkSize);
        // With a chunk size of 4, 10 bytes leave as 4, 4 and 2, with a pause of 1 ms between them.
        // m_bFirstPiece is reset per reply and not per call, so the pause also separates two
        // flushes of one reply.
        for (size_t off = 0; off < cb && !m_bFailed; off += cbPiece) {
            if (!m_bFirstPiece)
                m_server.Pause(1);
            m_bFirstPiece = false;
            // Pause returns immediately while stopping, so bStop is tested here to keep the
            // remaining pieces from being sent.
            if (m_server.bStop.load() || net::SendAll(m_client.hSocket, p + off, std::min(cbPiece, cb - off)) != 0)
                m_bFailed = true;
        }
    }

    ServerCore& m_server;
    Client& m_client;
    const ServerOptions& m_opt;
    // Initialised from m_opt, so it has to be declared after it.
    const bool m_bWire = static_cast<bool>(m_opt.fnWire);
    std::string m_strOut;
    uint32_t m_nSequence = 0; // frames sent on this connection
    uint64_t m_nAnswered = 0; // requests that got (or would have got) a reply
    uint64_t m_nGarbage = 0;
    bool m_bDelayPending = false;
    bool m_bFirstPiece = true;
    bool m_bClose = false;
    bool m_bFailed = false;
};

void ServerCore::AcceptLoop() {
    while (!bStop.load()) {
        auto started = std::chrono::steady_clock::now();
        std::string strPeer;
        net::EAcceptResult eResult = net::EAcceptResult::Failed;
        SocketHandle hSocket = net::AcceptPeer(hListen, kAcceptPollMs, &strPeer, &eResult);
        // Runs after every wait, also when nobody connected, so finished threads are joined even
        // when no new client comes.
        Reap(false);
        switch (eResult) {
        case net::EAcceptResult::Accepted:
            Admit(hSocket, std::move(strPeer));
            break;
        case net::EAcceptResult::Shed:
            if (options.bVerbose)
                Log("closed " + strPeer + " at once: out of descriptors");
            break;
        case net::EAcceptResult::TimedOut:
            break;
        case net::EAcceptResult::Failed:
            // A failing accept returns at once: do not spin on it.
            if (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(kAcceptPollMs / 2))
                std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptPollMs));
            break;
        }
    }
}

// Starts a connection thread for an accepted socket, or closes the socket at
// once when the server holds --max-clients connections already.
void ServerCore::Admit(SocketHandle hSocket, std::string strPeer) {
    std::unique_lock<std::mutex> lock(mtxClients);
    // Stop sets bStop under the same mutex before it walks listClients. A new connection is thus
    // either in the list and gets shut down, or is refused here; otherwise Stop could wait for a
    // thread whose receive never ends.
    if (bStop.load()) {
        net::CloseSocket(hSocket);
        return;
    }
    // A limit of zero or less still admits one client. Connections that have ended but are not yet
    // joined do not count.
    if (nLive >= static_cast<size_t>(std::max(options.iMaxClients, 1))) {
        // Copied before the unlock, since nLive can change once the mutex is free. The log
        // callback runs without mtxClients held.
        size_t nHeld = nLive;
        lock.unlock();
        net::CloseSocket(hSocket);
        if (options.bVerbose)
            Log("closed " + strPeer + " at once: " + std::to_string(nHeld) + " clients connected (--max-clients " +
                std::to_string(options.iMaxClients) + ")");
        return;
    }
    net::SetNoDelay(hSocket);
    auto pClient = std::make_unique<Client>();
    pClient->hSocket = hSocket;
    pClient->nId = nNextClientId++;
    pClient->strPeer = std::move(strPeer);
    Client* p = pClient.get();
    listClients.push_back(std::move(pClient));
    // Must be set before the thread starts, as Reap uses it once the thread has reported its end.
    p->itSelf = std::prev(listClients.end());
    ++nLive;
    try {
        // mtxClients is still held, so the new thread cannot report itself finished before
        // p->thread is assigned and nLive is counted up.
        p->thread = std::thread([this, p] {
            CConnection(*this, *p).Run();
            {
                // Closing and clearing the handle under mtx keeps Stop from shutting down a number
                // the system may have given to another socket. The lock is released before
                // mtxClients is taken, because Stop locks the two in the opposite order.
                std::lock_guard<std::mutex> lockClient(p->mtx);
                net::CloseSocket(p->hSocket);
                p->hSocket = kInvalidSocket;
            }
            std::lock_guard<std::mutex> lockList(mtxClients);
            --nLive;
            // The last use of p in this thread; from here on Reap may join it and then destroy the
            // client.
            vecFinished.push_back(p);
        });
    } catch (const std::exception& e) {
        // Copied because pop_back destroys the client. The thread never ran, so the socket has to
        // be closed here, and the new element is still the last one since the mutex was held
        // throughout.
        std::string strPeerOf = p->strPeer;
        net::CloseSocket(hSocket);
        listClients.pop_back();
        --nLive;
        lock.unlock();
        Log("closed " + strPeerOf + " at once: cannot start a connection thread: " + e.what());
    }
}

// Joins the threads of finished connections (all of them when bAll). Only the
// finished ones are looked at, so this costs nothing while no client leaves.
void ServerCore::Reap(bool bAll) {
    // Clients are moved here under the lock but joined without it: an ending thread needs
    // mtxClients to report itself, so joining with the mutex held could wait forever. They are
    // destroyed on return.
    std::list<std::unique_ptr<Client>> listDone;
    {
        std::lock_guard<std::mutex> lock(mtxClients);
        if (bAll) {
            listDone.swap(listClients);
        } else {
            for (Client* p : vecFinished)
                listDone.splice(listDone.end(), listClients, p->itSelf);
        }
        vecFinished.clear();
    }
    for (auto& pClient : listDone)
        if (pClient->thread.joinable())
            pClient->thread.join();
    // Threads that ended during the joins have added their pointers to vecFinished, and these
    // would outlive the clients they point to.
    if (bAll) {
        std::lock_guard<std::mutex> lock(mtxClients);
        vecFinished.clear();
    }
}

} // namespace

struct CDirServer::Impl : ServerCore {
    using ServerCore::ServerCore;
};

// Builds the lookup maps and the prepared list replies; no socket or thread exists before Start.
CDirServer::CDirServer(DeviceTable table, ServerOptions options)
    : m_pImpl(std::make_unique<Impl>(std::move(table), std::move(options))) {}

CDirServer::~CDirServer() {
    // The accept thread must be joined before its std::thread object goes, or the program would be
    // terminated. Stop does nothing if the server never ran.
    Stop();
}

bool CDirServer::Start(std::string* pstrError) {
    Impl& s = *m_pImpl;
    std::lock_guard<std::mutex> lock(s.mtxLifecycle);
    if (s.bStarted) {
        if (pstrError)
            *pstrError = "the server was started already";
        return false;
    }
    // Cleared so that an older error is not reported. If it is still 0 after the failure, the
    // message blames the address.
    errno = 0;
    s.hListen = net::ListenOn(s.options.strListen.c_str(), s.options.wPort, 1024, &s.wPort);
    if (s.hListen == kInvalidSocket) {
        if (pstrError)
            *pstrError = "cannot listen on " + s.options.strListen + ":" + std::to_string(s.options.wPort) +
                         (errno ? std::string(": ") + std::strerror(errno) : std::string(": not an IPv4 address"));
        // Port() gives 0 again, and as bStarted is still false, Start may be tried once more.
        s.wPort = 0;
        return false;
    }
    s.bStarted = true;
    s.bStop.store(false);
    s.acceptThread = std::thread([&s] { s.AcceptLoop(); });
    return true;
}

uint16_t CDirServer::Port() const {
    return m_pImpl->wPort;
}

void CDirServer::Stop() {
    Impl& s = *m_pImpl;
    std::lock_guard<std::mutex> lock(s.mtxLifecycle);
    // Makes repeated calls harmless, including the one from the destructor after an explicit Stop.
    if (!s.bStarted || s.bStop.load())
        return;
    {
        std::lock_guard<std::mutex> lockClients(s.mtxClients);
        s.bStop.store(true);
        // Wake every connection thread: blocked receives see the end, blocked sends fail.
        for (auto& pClient : s.listClients) {
            // Sockets are only shut down here; each connection thread closes its own.
            std::lock_guard<std::mutex> lockClient(pClient->mtx);
            if (pClient->hSocket != kInvalidSocket)
                net::ShutdownSocket(pClient->hSocket);
        }
    }
    // The accept thread goes first, so no client can be added while Reap(true) joins the rest. The
    // listening socket is closed last, when nobody waits on it any more.
    if (s.acceptThread.joinable())
        s.acceptThread.join();
    s.Reap(true);
    net::CloseSocket(s.hListen);
    s.hListen = kInvalidSocket;
}

// Includes requests whose reply was dropped, but not ignored units.
uint64_t CDirServer::RequestCount() const {
    return m_pImpl->nRequests.load();
}

size_t CDirServer::ClientCount() const {
    std::lock_guard<std::mutex> lock(m_pImpl->mtxClients);
    return m_pImpl->nLive;
}

// Counts receives that returned without data or end; it stays at 0 as long as idle connections
// really block.
uint64_t CDirServer::IdleWakeups() const {
    return m_pImpl->nIdleWakeups.load();
}

// Copies the fields a device record carries. The list and query items and the connect data appear
// only in the text replies.
codec::DeviceEntry EntryOf(const Device& d) {
    codec::DeviceEntry e;
    e.strName = d.strName;
    e.strAddress = d.strAddress;
    e.dwInfo1 = d.dwInfo1;
    e.dwInfo2 = d.dwInfo2;
    e.dwInfo3 = d.dwInfo3;
    e.strId = d.strId;
    e.strTime = d.strTime;
    return e;
}

} // namespace tavrin::dirserver

/*
 * Runs the library's requests for the command line and turns its fixed-size records into C++
 * strings. CProbe keeps the tag of one log-on and passes it to its requests. QueryBinary,
 * QueryText and Connect fill a zeroed record, call the library and read the answer when the result
 * is 0. List works differently: its entries arrive through callbacks on another thread, which
 * store them in g_ListCollector until List takes them out. That collector is global, so only one
 * List may run at a time in the process.
 */
#include "probe.h"

#include "tavrin/tavrin.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace tavrin::cli {

namespace {

// The list callbacks carry no context, so the entries of the one list that
// the probe collects at a time meet here. The callbacks run on the
// connection's receive thread; the probe's thread waits on m_cvChanged.
struct CListCollector {
    std::mutex m_mutex;
    std::condition_variable m_cvChanged;
    std::vector<BinaryDevice> m_vecBinary;
    std::vector<TextEntry> m_vecText;
    std::int32_t m_iAnnounced = -1; // binary: the count of the latest entry
    // Counts callbacks, not entries: a binary callback brings one entry, a text callback up to
    // eight.
    int m_nReplies = 0;
    // Set only while List is collecting; callbacks that come outside that time are dropped.
    bool m_bCollecting = false;
};

CListCollector g_ListCollector;

// Copies the texts into strings of their own, so the device does not depend on the library's
// record after the callback returns.
BinaryDevice DeviceFromRecord(const NvsDnsInfo& info) {
    BinaryDevice dev;
    dev.strName = FieldText(info.szName, sizeof info.szName);
    dev.strId = FieldText(info.szId, sizeof info.szId);
    dev.strAddrPart1 = FieldText(info.szAddrPart1, sizeof info.szAddrPart1);
    dev.strAddrPart2 = FieldText(info.szAddrPart2, sizeof info.szAddrPart2);
    dev.dwInfo1 = info.dwInfo1;
    dev.dwInfo2 = info.dwInfo2;
    dev.dwInfo3 = info.dwInfo3;
    dev.strTime = FieldText(info.szTime, sizeof info.szTime);
    return dev;
}

TextEntry EntryFromRecord(const NvsTextEntry& rec) {
    TextEntry e;
    e.strItem0 = FieldText(rec.szItem0, sizeof rec.szItem0);
    e.strItem1 = FieldText(rec.szItem1, sizeof rec.szItem1);
    e.iItem2 = rec.iItem2;
    e.strItem3 = FieldText(rec.szItem3, sizeof rec.szItem3);
    e.strItem4 = FieldText(rec.szItem4, sizeof rec.szItem4);
    e.iItem5 = rec.iItem5;
    return e;
}

void TAVRIN_CALL OnBinaryListEntry(int32_t iCount, NvsDnsInfo* pEntry) {
    std::lock_guard<std::mutex> lock(g_ListCollector.m_mutex);
    if (!g_ListCollector.m_bCollecting || pEntry == nullptr)
        return;
    g_ListCollector.m_vecBinary.push_back(DeviceFromRecord(*pEntry));
    g_ListCollector.m_iAnnounced = iCount;
    ++g_ListCollector.m_nReplies;
    g_ListCollector.m_cvChanged.notify_all();
}

// Takes at most eight records per reply, whatever iCount says. A reply without usable records
// still counts in m_nReplies and wakes List.
void TAVRIN_CALL OnTextListReply(int32_t iCount, NvsTextEntry* pEntries) {
    std::lock_guard<std::mutex> lock(g_ListCollector.m_mutex);
    if (!g_ListCollector.m_bCollecting)
        return;
    ++g_ListCollector.m_nReplies;
    // A negative count comes with eight empty records: nothing to take.
    for (int32_t i = 0; pEntries != nullptr && i < iCount && i < 8; ++i)
        g_ListCollector.m_vecText.push_back(EntryFromRecord(pEntries[i]));
    g_ListCollector.m_cvChanged.notify_all();
}

// Cuts a text that is too long and always leaves a closing NUL: a 32-byte field takes at most 31
// characters. cbField must be at least 1.
void CopyField(char* pchField, std::size_t cbField, const std::string& str) {
    std::memset(pchField, 0, cbField);
    std::memcpy(pchField, str.data(), str.size() < cbField ? str.size() : cbField - 1);
}

} // namespace

// A field filled to its last byte may have no NUL, so the search stops at cbField and the whole
// field is then the text.
std::string FieldText(const char* pchField, std::size_t cbField) {
    const void* pNul = std::memchr(pchField, 0, cbField);
    const std::size_t n = pNul ? static_cast<std::size_t>(static_cast<const char*>(pNul) - pchField) : cbField;
    return std::string(pchField, n);
}

// A constructor cannot return the startup code, so it is kept, and Main checks it before the
// log-on.
CLibrarySession::CLibrarySession() : m_iStartup(Tavrin_Startup()) {}

CLibrarySession::~CLibrarySession() {
    Tavrin_Cleanup();
}

// Drops an earlier log-on first, so that its tag is not lost when the new one overwrites it. A
// negative result means failure and leaves nothing to log off.
std::int32_t CProbe::Logon(const std::string& strHost, int iPort) {
    Logoff();
    m_iTag = Tavrin_LogonServer(strHost.c_str(), iPort, 0);
    return m_iTag;
}

void CProbe::Logoff() {
    if (m_iTag >= 0)
        Tavrin_LogoffServer(m_iTag);
    // Forgetting the tag makes a second Logoff do nothing.
    m_iTag = -1;
}

std::int32_t CProbe::Count(bool bBinary, std::int32_t* piCount) {
    return Tavrin_GetCount(m_iTag, m_strClient1.c_str(), m_strClient2.c_str(), piCount,
                           bBinary ? TAVRIN_PROTOCOL_BINARY : TAVRIN_PROTOCOL_TEXT);
}

ListOutcome CProbe::List(bool bBinary, int iWaitMs, const ListProgressFn& fnProgress, const ListStopFn& fnStop) {
    ListOutcome out;
    // The total: on the text path each reply counts only its own entries, so
    // the count request is the only source. On the binary path every entry
    // carries the total, but an empty list sends no entry at all; the count
    // asked first tells that case apart from a slow server.
    std::int32_t iCount = -1;
    out.iResult = Count(bBinary, &iCount);
    if (out.iResult != 0) {
        out.bCountFailed = true;
        return out;
    }
    out.iTotal = iCount;
    {
        // Clears what an earlier list left and opens the collector before the request goes out, so
        // that the first reply is not missed. The lock ends with this block, leaving the callbacks
        // free to take it while Tavrin_GetList is still running.
        std::lock_guard<std::mutex> lock(g_ListCollector.m_mutex);
        g_ListCollector.m_vecBinary.clear();
        g_ListCollector.m_vecText.clear();
        g_ListCollector.m_iAnnounced = -1;
        g_ListCollector.m_nReplies = 0;
        g_ListCollector.m_bCollecting = true;
    }
    // Taken before the request, so time spent inside Tavrin_GetList counts against iWaitMs; the
    // count request above does not.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(iWaitMs);
    out.iResult = Tavrin_GetList(m_iTag, m_strClient1.c_str(), m_strClient2.c_str(), 0, &OnBinaryListEntry,
                                 &OnTextListReply, bBinary ? TAVRIN_PROTOCOL_BINARY : TAVRIN_PROTOCOL_TEXT);

    std::unique_lock<std::mutex> lock(g_ListCollector.m_mutex);
    // The total can change during the wait: on the binary path the count in the latest entry
    // replaces the one asked first.
    auto expected = [&]() -> std::int32_t {
        return bBinary && g_ListCollector.m_iAnnounced >= 0 ? g_ListCollector.m_iAnnounced : iCount;
    };
    auto received = [&]() { return g_ListCollector.m_vecBinary.size() + g_ListCollector.m_vecText.size(); };
    // With iCount 12 on the text path, a reply of 8 entries keeps the wait going and one of 4 more
    // ends it. A total of 0, or a negative one, is done at once.
    auto done = [&]() { return received() >= static_cast<std::size_t>(expected() < 0 ? 0 : expected()); };
    if (out.iResult == 0) {
        while (!done()) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline)
                break;
            // fnStop is called with the mutex held, so it holds up the callbacks while it runs and
            // must not start another List.
            if (fnStop && fnStop()) {
                out.bInterrupted = true;
                break;
            }
            // Waits in slices of at most 100 ms, so that fnStop is asked and progress reported
            // even when no entry arrives.
            const auto next = now + std::chrono::milliseconds(100);
            g_ListCollector.m_cvChanged.wait_until(lock, next < deadline ? next : deadline);
            if (fnProgress) {
                const std::size_t n = received();
                const std::int32_t iTotal = expected();
                // The numbers are copied first and the lock released, so that slow output in
                // fnProgress does not block the receive thread.
                lock.unlock();
                fnProgress(n, iTotal);
                lock.lock();
            }
        }
    }
    out.iTotal = expected();
    // After a timeout or a stop iResult is still 0 and the entries so far are handed over; only
    // bComplete tells that some are missing.
    out.bComplete = out.iResult == 0 && done();
    out.nReplies = g_ListCollector.m_nReplies;
    out.vecBinary = std::move(g_ListCollector.m_vecBinary);
    out.vecText = std::move(g_ListCollector.m_vecText);
    // A moved-from vector has no guaranteed content, so both are cleared explicitly.
    g_ListCollector.m_vecBinary.clear();
    g_ListCollector.m_vecText.clear();
    g_ListCollector.m_bCollecting = false;
    // A server that sends more than it announced: keep what was expected.
    if (out.iTotal >= 0) {
        // With 10 announced and 12 received, the last two are dropped; nReplies still counts every
        // reply.
        if (out.vecBinary.size() > static_cast<std::size_t>(out.iTotal))
            out.vecBinary.resize(static_cast<std::size_t>(out.iTotal));
        if (out.vecText.size() > static_cast<std::size_t>(out.iTotal))
            out.vecText.resize(static_cast<std::size_t>(out.iTotal));
    }
    return out;
}

// The record carries the question and the answer. Only the name or the id is filled in, the other
// stays zeroed, and pDevice is written only when the result is 0.
std::int32_t CProbe::QueryBinary(const std::string& strKey, bool bByName, BinaryDevice* pDevice) {
    NvsDnsInfo info;
    std::memset(&info, 0, sizeof info);
    CopyField(info.szClient1, sizeof info.szClient1, m_strClient1);
    CopyField(info.szClient2, sizeof info.szClient2, m_strClient2);
    if (bByName)
        CopyField(info.szName, sizeof info.szName, strKey);
    else
        CopyField(info.szId, sizeof info.szId, strKey);
    const std::int32_t r = Tavrin_Query(m_iTag, &info, nullptr, TAVRIN_PROTOCOL_BINARY);
    if (r == 0)
        *pDevice = DeviceFromRecord(info);
    return r;
}

std::int32_t CProbe::QueryText(const std::string& strId, TextQueryAnswer* pAnswer) {
    NvsTextQuery query;
    std::memset(&query, 0, sizeof query);
    CopyField(query.szNvsId, sizeof query.szNvsId, strId);
    const std::int32_t r = Tavrin_Query(m_iTag, nullptr, &query, TAVRIN_PROTOCOL_TEXT);
    if (r == 0) {
        pAnswer->strItem0 = FieldText(query.szItem0, sizeof query.szItem0);
        pAnswer->strItem1 = FieldText(query.szItem1, sizeof query.szItem1);
        pAnswer->iItem2 = query.iItem2;
    }
    return r;
}

// The five texts go to szArg0 to szArg4 in order, each cut to its field. pAnswer is left as it was
// unless the result is 0.
std::int32_t CProbe::Connect(const ConnectArgs& args, ConnectAnswer* pAnswer) {
    NvsConnectRequest req;
    std::memset(&req, 0, sizeof req);
    CopyField(req.szArg0, sizeof req.szArg0, args.astrText[0]);
    CopyField(req.szArg1, sizeof req.szArg1, args.astrText[1]);
    CopyField(req.szArg2, sizeof req.szArg2, args.astrText[2]);
    CopyField(req.szArg3, sizeof req.szArg3, args.astrText[3]);
    CopyField(req.szArg4, sizeof req.szArg4, args.astrText[4]);
    req.iArg5 = args.iArg5;
    CopyField(req.szArg6, sizeof req.szArg6, args.strArg6);
    NvsConnectResult res;
    std::memset(&res, 0, sizeof res);
    const std::int32_t r = Tavrin_ConnectNVS(m_iTag, &req, &res);
    if (r == 0) {
        pAnswer->strText = FieldText(res.szField5, sizeof res.szField5);
        pAnswer->iNumber = res.iField6;
    }
    return r;
}

bool CProbe::Version(std::string* pstrVersion) {
    const char* psz = Tavrin_GetServerVersion(m_iTag);
    // No text and an empty text both count as no version, and pstrVersion is then left alone.
    if (psz == nullptr || *psz == '\0')
        return false;
    *pstrVersion = FieldText(psz, 64);
    return true;
}

std::int32_t HostIpLookup(const std::string& strHost, std::int16_t nPort, const std::string& strClient1,
                          const std::string& strName, const std::string& strClient2, std::string* pstrAddress,
                          const std::function<void()>& fnBeforeCleanup) {
    HostIPStartup(strHost.c_str(), nPort);
    // Zeroed, so that the address comes out empty if the query writes nothing.
    char szAddress[32] = {};
    const std::int32_t r = HostIPQuery(strClient1.c_str(), strName.c_str(), strClient2.c_str(), nullptr, szAddress);
    // The hook runs after the query but before HostIPCleanup, for callers that need something from
    // the lookup while it is still open. It runs after a failed query too.
    if (fnBeforeCleanup)
        fnBeforeCleanup();
    HostIPCleanup();
    *pstrAddress = FieldText(szAddress, sizeof szAddress);
    return r;
}

} // namespace tavrin::cli

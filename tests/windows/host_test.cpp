// A Windows host program for tavrin.dll: loads the DLL at run time, finds
// every export by its plain name and drives it against loopback peers that
// the test script starts on the Linux side:
//
//   --main PORT         the reference directory server with the sample devices
//                       (examples/devices.csv); a port below 32768 also lets
//                       the host-IP facade (16-bit port) reach it
//   --close-after PORT  the reference server started with --close-after 1
//   --scripted PORT     the scripted peer (tests/windows/peer), whose replies
//                       drive the trace line and the log file entry
//   --dll PATH          the DLL to load (default: tavrin.dll next to this program)
//
// One line per check, then "N passed, M failed"; the exit code is 0 only when
// every check passed.
#include "check_list.h"
#include "dll_loader.h"

#include "tavrin/tavrin.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using tavrin::wintest::CCheckList;
using tavrin::wintest::CDllLoader;
using tavrin::wintest::ExpectedGot;

namespace {

// Checks are recorded from the main thread only: worker threads and callbacks leave their results
// in counters, sinks or locals, and the main thread judges them afterwards. Check hands its
// condition back, so a caller can stop when later steps depend on it.
CCheckList g_Checks;

// ---- The exports, found by name -------------------------------------------

struct CTavrinApi {
    // decltype takes each pointer's type, calling convention included, from the declaration in
    // tavrin.h, so a changed signature there shows up as a compile error at the calls here. The
    // operand is not evaluated, so naming the function this way creates no link-time import of the
    // DLL.
    decltype(&Tavrin_Startup) m_pfnStartup = nullptr;
    decltype(&Tavrin_Cleanup) m_pfnCleanup = nullptr;
    decltype(&Tavrin_LogonServer) m_pfnLogonServer = nullptr;
    decltype(&Tavrin_LogoffServer) m_pfnLogoffServer = nullptr;
    decltype(&HostIPUpdate) m_pfnHostIPUpdate = nullptr;
    decltype(&GetAllHostID) m_pfnGetAllHostID = nullptr;
    decltype(&ClearAllHostID) m_pfnClearAllHostID = nullptr;
    decltype(&GetDllVersion) m_pfnGetDllVersion = nullptr;
    decltype(&GetNewVersion) m_pfnGetNewVersion = nullptr;
    decltype(&Tavrin_Query) m_pfnQuery = nullptr;
    decltype(&Tavrin_GetCount) m_pfnGetCount = nullptr;
    decltype(&Tavrin_GetList) m_pfnGetList = nullptr;
    decltype(&Tavrin_ConnectNVS) m_pfnConnectNVS = nullptr;
    decltype(&Tavrin_GetServerVersion) m_pfnGetServerVersion = nullptr;
    decltype(&HostIPStartup) m_pfnHostIPStartup = nullptr;
    decltype(&HostIPCleanup) m_pfnHostIPCleanup = nullptr;
    decltype(&HostIPQuery) m_pfnHostIPQuery = nullptr;
    decltype(&Tavrin_SetDebugOutput) m_pfnSetDebugOutput = nullptr;
    decltype(&Tavrin_ResultText) m_pfnResultText = nullptr;
    decltype(&Tavrin_GetListEx) m_pfnGetListEx = nullptr;
    decltype(&Tavrin_SetTimeouts) m_pfnSetTimeouts = nullptr;
    decltype(&Tavrin_SetConnectionCallback) m_pfnSetConnectionCallback = nullptr;
    decltype(&Tavrin_GetConnectionState) m_pfnGetConnectionState = nullptr;
    decltype(&Tavrin_LastRequestError) m_pfnLastRequestError = nullptr;
    decltype(&Tavrin_SetLogFile) m_pfnSetLogFile = nullptr;
};

// Filled by BindAll and used by nearly every check. The pointers lead into the loaded module, so
// they are stale after dll.Unload() until BindAll has run again on a new copy.
CTavrinApi g_Api;

// F is deduced from the table field, so the untyped address gets exactly that field's type. A
// missing export stores null and returns false; callers must not go on to call through the table
// then.
template <typename F> bool BindExport(const CDllLoader& dll, const char* pszName, F* ppfn) {
    void* p = dll.Find(pszName);
    *ppfn = reinterpret_cast<F>(p);
    return g_Checks.Check(p != nullptr, std::string("export ") + pszName + " found by its plain name");
}

// Binds the whole table and returns true only if every listed export was found. It runs once after
// the first load and again after the reload, where it replaces the addresses of the unloaded copy.
bool BindAll(const CDllLoader& dll) {
    // The results are joined with &= and not &&, so the search goes on after a miss and one run
    // reports every missing name.
    bool bOk = true;
    bOk &= BindExport(dll, "Tavrin_Startup", &g_Api.m_pfnStartup);
    bOk &= BindExport(dll, "Tavrin_Cleanup", &g_Api.m_pfnCleanup);
    bOk &= BindExport(dll, "Tavrin_LogonServer", &g_Api.m_pfnLogonServer);
    bOk &= BindExport(dll, "Tavrin_LogoffServer", &g_Api.m_pfnLogoffServer);
    bOk &= BindExport(dll, "HostIPUpdate", &g_Api.m_pfnHostIPUpdate);
    bOk &= BindExport(dll, "GetAllHostID", &g_Api.m_pfnGetAllHostID);
    bOk &= BindExport(dll, "ClearAllHostID", &g_Api.m_pfnClearAllHostID);
    bOk &= BindExport(dll, "GetDllVersion", &g_Api.m_pfnGetDllVersion);
    bOk &= BindExport(dll, "GetNewVersion", &g_Api.m_pfnGetNewVersion);
    bOk &= BindExport(dll, "Tavrin_Query", &g_Api.m_pfnQuery);
    bOk &= BindExport(dll, "Tavrin_GetCount", &g_Api.m_pfnGetCount);
    bOk &= BindExport(dll, "Tavrin_GetList", &g_Api.m_pfnGetList);
    bOk &= BindExport(dll, "Tavrin_ConnectNVS", &g_Api.m_pfnConnectNVS);
    bOk &= BindExport(dll, "Tavrin_GetServerVersion", &g_Api.m_pfnGetServerVersion);
    bOk &= BindExport(dll, "HostIPStartup", &g_Api.m_pfnHostIPStartup);
    bOk &= BindExport(dll, "HostIPCleanup", &g_Api.m_pfnHostIPCleanup);
    bOk &= BindExport(dll, "HostIPQuery", &g_Api.m_pfnHostIPQuery);
    bOk &= BindExport(dll, "Tavrin_SetDebugOutput", &g_Api.m_pfnSetDebugOutput);
    bOk &= BindExport(dll, "Tavrin_ResultText", &g_Api.m_pfnResultText);
    bOk &= BindExport(dll, "Tavrin_GetListEx", &g_Api.m_pfnGetListEx);
    bOk &= BindExport(dll, "Tavrin_SetTimeouts", &g_Api.m_pfnSetTimeouts);
    bOk &= BindExport(dll, "Tavrin_SetConnectionCallback", &g_Api.m_pfnSetConnectionCallback);
    bOk &= BindExport(dll, "Tavrin_GetConnectionState", &g_Api.m_pfnGetConnectionState);
    bOk &= BindExport(dll, "Tavrin_LastRequestError", &g_Api.m_pfnLastRequestError);
    bOk &= BindExport(dll, "Tavrin_SetLogFile", &g_Api.m_pfnSetLogFile);
    // No decorated aliases: a host that asks for the __stdcall spelling must
    // not find a second entry.
    g_Checks.Check(dll.Find("_Tavrin_Startup@0") == nullptr && dll.Find("Tavrin_Startup@0") == nullptr,
                   "no decorated export names");
    // The check for decorated names counts as a failure in the summary but does not change this
    // result, since the table is usable either way.
    return bOk;
}

// ---- Receivers of the callbacks --------------------------------------------

// Collects what arrives on a connection's receive thread and lets the main
// thread wait for it.
template <typename T> class CSink {
public:
    // iCount is the number the DLL announced and iItems the number of entries to copy; they are
    // kept apart so that a check can see a wrong count even when fewer items were stored. The
    // entries are copied here, so nothing depends on the DLL's buffer after the callback returns.
    void Add(int32_t iCount, const T* pItems, int iItems) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++m_iCalls;
        m_vecCounts.push_back(iCount);
        for (int i = 0; i < iItems; ++i)
            m_vecItems.push_back(pItems[i]);
        m_Cond.notify_all();
    }
    // Waits until at least nItems items arrived or the limit passed.
    std::vector<T> WaitItems(std::size_t nItems, int iMs) {
        // On a time-out this returns what has arrived so far instead of failing; the caller's size
        // check then reports the shortfall. The predicate is tested under the lock, so items that
        // came before the wait started are seen at once. The result is a copy, which the caller
        // can walk without the lock.
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Cond.wait_for(lock, std::chrono::milliseconds(iMs), [&] { return m_vecItems.size() >= nItems; });
        return m_vecItems;
    }
    std::vector<int32_t> Counts() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_vecCounts;
    }
    int Calls() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_iCalls;
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Cond;
    int m_iCalls = 0;
    std::vector<int32_t> m_vecCounts;
    std::vector<T> m_vecItems;
};

// The sinks are never emptied, so the exact totals expected by the list checks hold for one
// request per sink. A second text list into g_TextList would bring its 12 entries to 24 and fail
// the size check.
CSink<NvsTextEntry> g_TextList;
CSink<NvsDnsInfo> g_DnsList;
CSink<NvsTextEntry> g_ScratchText; // lists that no check looks at

void TAVRIN_CALL OnTextList(int32_t iCount, NvsTextEntry* pEntries) {
    // The copy is limited to 0 to 8 entries so that a wrong count cannot make the sink read past a
    // reply's entries. A count of 9 stores 8 items, but Counts() still holds the 9 and the "at
    // most 8" check fails.
    g_TextList.Add(iCount, pEntries, pEntries == nullptr ? 0 : (iCount < 0 ? 0 : (iCount > 8 ? 8 : iCount)));
}
void TAVRIN_CALL OnDnsList(int32_t iCount, NvsDnsInfo* pEntry) {
    // A binary list delivers one device per call, so one entry is stored whatever iCount says, and
    // none when the pointer is null.
    g_DnsList.Add(iCount, pEntry, pEntry ? 1 : 0);
}
// Counts the call and drops the entries. The call count is what matters: CheckTraceAndLog expects
// it to stay 0.
void TAVRIN_CALL OnScratchText(int32_t iCount, NvsTextEntry*) {
    g_ScratchText.Add(iCount, nullptr, 0);
}

// Guards g_vecDebugLines, which the DLL's debug callback fills while the main thread counts lines
// in it.
std::mutex g_DebugMutex;
std::vector<std::string> g_vecDebugLines;

void TAVRIN_CALL OnDebugOutput(const char* pszText) {
    std::lock_guard<std::mutex> lock(g_DebugMutex);
    // Copies the text, so the line outlives the callback. A null pointer is stored as a visible
    // marker, because building a std::string from null is undefined.
    g_vecDebugLines.emplace_back(pszText != nullptr ? pszText : "(null)");
}

// Compares whole lines, so a missing newline or an added prefix counts as a different line.
int CountDebugLines(const std::string& strLine) {
    std::lock_guard<std::mutex> lock(g_DebugMutex);
    int n = 0;
    for (const std::string& str : g_vecDebugLines)
        n += str == strLine ? 1 : 0;
    return n;
}

// Polls every 10 ms through CountDebugLines, which takes and releases the mutex each time, so the
// callback can add lines between two looks. It looks before testing the deadline, and a line that
// is already there returns true without sleeping.
bool WaitForDebugLine(const std::string& strLine, int iMs) {
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMs);
    while (CountDebugLines(strLine) == 0) {
        if (std::chrono::steady_clock::now() > tEnd)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// ---- The sample devices the reference server answers with ------------------

constexpr int kSampleCount = 12;

// Maps a zero-based table row to its identifier: 0 gives "NVS-1001" and 10 gives "NVS-1011".
std::string SampleId(int i) {
    char sz[16];
    std::snprintf(sz, sizeof sz, "NVS-%04d", 1001 + i);
    return sz;
}

// N is deduced from the array, so passing a plain pointer does not compile. A text that is too
// long is cut to N - 1 characters, and the result is always terminated.
template <std::size_t N> void CopyText(char (&szDest)[N], const char* pszText) {
    std::snprintf(szDest, N, "%s", pszText);
}

// ---- Checks -----------------------------------------------------------------

void CheckBasics() {
    // Both version calls are made before Tavrin_Startup, so they are tested without it.
    const char* pszDll = g_Api.m_pfnGetDllVersion();
    const char* pszNew = g_Api.m_pfnGetNewVersion();
    g_Checks.Check(pszDll != nullptr && std::strcmp(pszDll, "TAVRIN-3.2.0.0") == 0, "GetDllVersion text");
    // The texts are equal, so the last condition compares addresses: the two functions must not
    // return the same buffer.
    g_Checks.Check(pszNew != nullptr && std::strcmp(pszNew, "TAVRIN-3.2.0.0") == 0 && pszNew != pszDll,
                   "GetNewVersion text in its own buffer");
    int iDummy = 0;
    g_Checks.Check(g_Api.m_pfnHostIPUpdate(&iDummy, nullptr, &iDummy, nullptr) == 0 &&
                       g_Api.m_pfnGetAllHostID(nullptr, &iDummy, nullptr) == 0 &&
                       g_Api.m_pfnClearAllHostID(&iDummy, &iDummy) == 0,
                   "HostIPUpdate, GetAllHostID, ClearAllHostID return 0");
    // The text of a known code must be non-empty and differ from the fallback that the unlisted
    // code 123456 gets; otherwise a table that answers "unknown result" to everything would pass.
    const char* pszText = g_Api.m_pfnResultText(TAVRIN_ERR_CONNECTION_LOST);
    const char* pszUnknown = g_Api.m_pfnResultText(123456);
    g_Checks.Check(pszText != nullptr && *pszText != '\0' && pszUnknown != nullptr &&
                       std::strcmp(pszUnknown, "unknown result") == 0 && std::strcmp(pszText, pszUnknown) != 0,
                   "Tavrin_ResultText");
    // Has to succeed before CheckLogon, which makes the first log-on of the process.
    g_Checks.Check(g_Api.m_pfnStartup() == 0, "Tavrin_Startup (WSAStartup 2.2)");
}

// Opens the handle that the following checks share and returns it, or a negative value when the
// log-on failed; main skips those checks then. It must come before any other log-on, because the
// first check expects handle 0.
int32_t CheckLogon(int iPort) {
    int32_t iTag = g_Api.m_pfnLogonServer("127.0.0.1", iPort, 0);
    g_Checks.Check(iTag == 0, "first log-on of the process gets handle 0", ExpectedGot(0, iTag));
    struct Case {
        const char* m_pszName;
        const char* m_pszServer;
        int m_iPort;
        uint8_t m_bAllowDuplicate;
        bool m_bSucceeds;
    };
    // The cases run while iTag is still open, which is what makes the same address and port a
    // duplicate. The port 69 and empty server cases allow duplicates, so their refusal cannot come
    // from the duplicate rule.
    const Case aCases[] = {
        {"duplicate refused", "127.0.0.1", iPort, 0, false},
        {"localhost resolves to the same server, refused", "localhost", iPort, 0, false},
        {"port 69 refused", "127.0.0.1", 69, 1, false},
        {"empty server refused", "", iPort, 1, false},
        {"duplicate allowed with bAllowDuplicate", "localhost", iPort, 1, true},
    };
    for (const Case& c : aCases) {
        int32_t iOther = g_Api.m_pfnLogonServer(c.m_pszServer, c.m_iPort, c.m_bAllowDuplicate);
        // A permitted log-on must give a handle above iTag, not just a non-negative one; a refused
        // one must give exactly -1.
        bool bOk = c.m_bSucceeds ? (iOther > iTag) : (iOther == -1);
        g_Checks.Check(bOk, std::string("log-on: ") + c.m_pszName, "got " + std::to_string(iOther));
        // Closes any extra handle, including one from a case that should have been refused, so
        // that iTag is again the only connection to this server.
        if (iOther >= 0)
            g_Api.m_pfnLogoffServer(iOther);
    }
    return iTag;
}

// Asks for the same count in both framings, then tests the two argument errors.
void CheckCounts(int32_t iTag) {
    for (int32_t iProtocol : {TAVRIN_PROTOCOL_TEXT, TAVRIN_PROTOCOL_BINARY}) {
        // -7 is a value no count can have: it must be replaced on success and, further down, must
        // still be there after the call with an unknown handle.
        int32_t iCount = -7;
        int32_t r = g_Api.m_pfnGetCount(iTag, "client-a", "client-b", &iCount, iProtocol);
        g_Checks.Check(r == 0 && iCount == kSampleCount, "count, protocol " + std::to_string(iProtocol),
                       "r=" + std::to_string(r) + " count=" + std::to_string(iCount));
    }
    int32_t iCount = -7;
    // iTag + 1000 lies far above the few handles this run opens, so no connection can own it.
    g_Checks.Check(g_Api.m_pfnGetCount(iTag + 1000, "a", "b", &iCount, 0) == TAVRIN_ERR_NO_HANDLE && iCount == -7,
                   "count on an unknown handle gives -2");
    g_Checks.Check(g_Api.m_pfnGetCount(iTag, "a", "b", nullptr, 0) == TAVRIN_ERR_ARG,
                   "count without a pointer gives -1");
}

// The request returns at once with 0 when it was sent; the entries come later through OnTextList,
// so the check waits on the sink for up to 5 seconds.
void CheckTextList(int32_t iTag) {
    int32_t r = g_Api.m_pfnGetList(iTag, "client-a", "client-b", 0, nullptr, OnTextList, TAVRIN_PROTOCOL_TEXT);
    g_Checks.Check(r == 0, "text list request sent", ExpectedGot(0, r));
    std::vector<NvsTextEntry> vec = g_TextList.WaitItems(kSampleCount, 5000);
    // The set removes repeats, so 12 items with 12 different identifiers mean that none is missing
    // and none came twice. 12 items with a repeated one would pass the size test alone.
    std::set<std::string> setIds;
    // Both pointers lead into vec, which is a private copy and is not changed after the loop, so
    // they stay valid for the checks below. Null means that the device did not arrive.
    const NvsTextEntry* pFirst = nullptr;
    const NvsTextEntry* pRoof = nullptr;
    for (const NvsTextEntry& e : vec) {
        setIds.insert(e.szItem0);
        if (std::strcmp(e.szItem0, SampleId(0).c_str()) == 0)
            pFirst = &e;
        if (std::strcmp(e.szItem0, SampleId(10).c_str()) == 0)
            pRoof = &e;
    }
    g_Checks.Check(vec.size() == kSampleCount && setIds.size() == kSampleCount,
                   "text list: every device arrives once through the callback", ExpectedGot(kSampleCount, vec.size()));
    int iSum = 0;
    bool bAtMost8 = true;
    for (int32_t i : g_TextList.Counts()) {
        iSum += i;
        bAtMost8 = bAtMost8 && i >= 1 && i <= 8;
    }
    // With at most 8 entries in a reply, 12 devices need at least two callbacks, for example 8 +
    // 4. Empty replies fail too, since each count must be from 1 to 8.
    g_Checks.Check(iSum == kSampleCount && bAtMost8 && g_TextList.Calls() >= 2,
                   "text list: replies of at most 8 entries, counts add up");
    g_Checks.Check(pFirst != nullptr && std::strcmp(pFirst->szItem1, "Cam-East") == 0 && pFirst->iItem2 == 1 &&
                       std::strcmp(pFirst->szItem3, "10.1.2.3/8000") == 0 &&
                       std::strcmp(pFirst->szItem4, "IPC-B200") == 0 && pFirst->iItem5 == 1 && pFirst->iReserved == 0,
                   "text list: entry items land in their fields");
    g_Checks.Check(pRoof != nullptr && std::strcmp(pRoof->szItem1, "Roof, Tower A") == 0 &&
                       std::strcmp(pRoof->szItem4, "DVR-16 \"Pro\"") == 0 && pRoof->iItem2 == 16,
                   "text list: texts with commas and quotes pass unchanged");
}

void CheckDnsList(int32_t iTag) {
    int32_t r = g_Api.m_pfnGetList(iTag, "client-a", "client-b", 7, OnDnsList, nullptr, TAVRIN_PROTOCOL_BINARY);
    g_Checks.Check(r == 0, "binary list request sent", ExpectedGot(0, r));
    std::vector<NvsDnsInfo> vec = g_DnsList.WaitItems(kSampleCount, 5000);
    std::set<std::string> setIds;
    const NvsDnsInfo* pFirst = nullptr;
    for (const NvsDnsInfo& e : vec) {
        setIds.insert(e.szId);
        if (std::strcmp(e.szId, SampleId(0).c_str()) == 0)
            pFirst = &e;
    }
    // The order of arrival does not matter: only the total and the number of different identifiers
    // are compared, and the entry to inspect is found by its identifier.
    g_Checks.Check(vec.size() == kSampleCount && setIds.size() == kSampleCount, "binary list: one callback per device",
                   ExpectedGot(kSampleCount, vec.size()));
    g_Checks.Check(pFirst != nullptr && std::strcmp(pFirst->szName, "Cam-East") == 0 &&
                       std::strcmp(pFirst->szAddrPart1, "10.1.2.3") == 0 &&
                       std::strcmp(pFirst->szAddrPart2, "8000") == 0 && pFirst->dwInfo1 == 2 && pFirst->dwInfo2 == 1 &&
                       pFirst->dwInfo3 == 1 && std::strcmp(pFirst->szTime, "2024-05-14 08:30:00") == 0 &&
                       pFirst->szClient1[0] == '\0',
                   "binary list: the device entry is mapped into NvsDnsInfo");
}

// Tavrin_Query works in place: the caller puts the key into the structure and the answer is
// written into the same one. The text protocol uses the NvsTextQuery argument and the binary
// protocol the NvsDnsInfo argument; the other is null.
void CheckQueries(int32_t iTag) {
    NvsTextQuery tq;
    std::memset(&tq, 0, sizeof tq);
    CopyText(tq.szNvsId, "NVS-1001");
    int32_t r = g_Api.m_pfnQuery(iTag, nullptr, &tq, TAVRIN_PROTOCOL_TEXT);
    g_Checks.Check(r == 0 && std::strcmp(tq.szItem0, "Cam-East") == 0 &&
                       std::strcmp(tq.szItem1, "10.1.2.3/8000") == 0 && tq.iItem2 == 1,
                   "text query by identifier", "r=" + std::to_string(r));
    // Cleared again so that "Cam-East" from the first query cannot linger; the empty szItem0 below
    // then shows that a failed query fills in no name.
    std::memset(&tq, 0, sizeof tq);
    CopyText(tq.szNvsId, "NVS-0000");
    r = g_Api.m_pfnQuery(iTag, nullptr, &tq, TAVRIN_PROTOCOL_TEXT);
    g_Checks.Check(r == TAVRIN_ERR_WRONG_REPLY && tq.szItem0[0] == '\0', "text query of an unknown device gives 304",
                   ExpectedGot(TAVRIN_ERR_WRONG_REPLY, r));

    struct Case {
        const char* m_pszName;
        const char* m_pszId;
        const char* m_pszDevice;
        int32_t m_iExpected;
        const char* m_pszExpectName;
        const char* m_pszExpectId;
    };
    // The last two columns are the name and identifier expected in the structure after the call.
    // On success they are the server's own spelling, so the key "CAM-EAST" comes back as
    // "Cam-East"; on failure the caller's input must still stand, as with "no-such-device".
    const Case aCases[] = {
        {"by name, any case", "", "CAM-EAST", 0, "Cam-East", "NVS-1001"},
        {"by identifier", "NVS-1002", "", 0, "Cam-West", "NVS-1002"},
        {"identifier wins over name", "NVS-1003", "Cam-East", 0, "lobby-01", "NVS-1003"},
        {"unknown name", "", "no-such-device", TAVRIN_ERR_NOT_FOUND, "no-such-device", ""},
        {"neither key", "", "", TAVRIN_ERR_NO_DEVICE_KEY, "", ""},
    };
    for (const Case& c : aCases) {
        NvsDnsInfo di;
        std::memset(&di, 0, sizeof di);
        CopyText(di.szClient1, "client-a");
        CopyText(di.szId, c.m_pszId);
        CopyText(di.szName, c.m_pszDevice);
        r = g_Api.m_pfnQuery(iTag, &di, nullptr, TAVRIN_PROTOCOL_BINARY);
        bool bOk = r == c.m_iExpected && std::strcmp(di.szName, c.m_pszExpectName) == 0 &&
                   std::strcmp(di.szId, c.m_pszExpectId) == 0 && std::strcmp(di.szClient1, "client-a") == 0;
        // szClient1 is part of the condition because the answer must not overwrite the client name
        // the caller supplied.
        g_Checks.Check(bOk, std::string("binary query: ") + c.m_pszName,
                       "r=" + std::to_string(r) + " name=" + di.szName + " id=" + di.szId);
    }
}

// Runs one connect request for each kind of reply. Each row differs from the successful first one
// in a single input, so the result code can be traced to that input.
void CheckConnect(int32_t iTag) {
    struct Case {
        const char* m_pszName;
        const char* m_pszDevice;
        const char* m_pszUser;
        const char* m_pszProxy;
        int32_t m_iArg5;
        int32_t m_iExpected;
    };
    const Case aCases[] = {
        {"CONNECTINFO", "NVS-1001", "user", "proxy", 0, TAVRIN_OK},
        {"FACTORYIDINVALID", "NVS-0000", "user", "proxy", 0, TAVRIN_ERR_WRONG_REPLY},
        {"USERINVALID", "NVS-1001", "", "proxy", 0, TAVRIN_ERR_USER_INVALID},
        {"PROXYINVALID", "NVS-1001", "user", "badproxy", 0, TAVRIN_ERR_PROXY_INVALID},
        {"TIMEOUT", "NVS-1001", "user", "proxy", -5, TAVRIN_ERR_TIMEOUT},
    };
    for (const Case& c : aCases) {
        NvsConnectRequest req;
        std::memset(&req, 0, sizeof req);
        CopyText(req.szArg0, c.m_pszDevice);
        CopyText(req.szArg1, c.m_pszUser);
        CopyText(req.szArg2, c.m_pszProxy);
        req.iArg5 = c.m_iArg5;
        NvsConnectResult res;
        // Fills the result with a pattern that no reply produces, so an untouched field can be
        // told from one that was set to zero. The four bytes of iField6 read as 0x5A5A5A5A, which
        // the failure cases expect to find again.
        std::memset(&res, 0x5A, sizeof res);
        int32_t r = g_Api.m_pfnConnectNVS(iTag, &req, &res);
        bool bOk = r == c.m_iExpected;
        if (c.m_iExpected == TAVRIN_OK)
            bOk = bOk && std::strcmp(res.szField5, "10.1.2.3:8000/live") == 0 && res.iField6 == 5001;
        else
            bOk = bOk && res.iField6 == 0x5A5A5A5A; // untouched on failure
        g_Checks.Check(bOk, std::string("connect request: ") + c.m_pszName, ExpectedGot(c.m_iExpected, r));
    }
}

void CheckServerVersion(int32_t iTag) {
    const char* psz = g_Api.m_pfnGetServerVersion(iTag);
    g_Checks.Check(psz != nullptr && std::strcmp(psz, "tavrin-dirserver 3.2.0.0") == 0, "server version (record 205)",
                   psz ? psz : "null");
    // An unknown handle must give null, not an empty text, so hosts have to test the pointer
    // before they use it.
    g_Checks.Check(g_Api.m_pfnGetServerVersion(iTag + 1000) == nullptr, "server version of an unknown handle is null");
}

// Several host threads share one handle; each must get its own answer.
void CheckConcurrentRequests(int32_t iTag) {
    // Atomic because four threads add to it. The threads do not call g_Checks themselves; the
    // total is judged after the joins.
    std::atomic<int> iBad{0};
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while earlier threads are running.
        // iBad is captured by reference, which holds because every thread is joined before the
        // function returns.
        vecThreads.emplace_back([&iBad, iTag, t] {
            for (int i = 0; i < 20; ++i) {
                int32_t iCount = -1;
                // Neighbouring threads start on different protocols and each thread alternates:
                // thread 0 begins with text, thread 1 with binary. Requests of both framings are
                // therefore mixed on the one connection.
                int32_t iProtocol = ((i + t) % 2) != 0 ? TAVRIN_PROTOCOL_BINARY : TAVRIN_PROTOCOL_TEXT;
                if (g_Api.m_pfnGetCount(iTag, "a", "b", &iCount, iProtocol) != 0 || iCount != kSampleCount)
                    iBad.fetch_add(1);
            }
        });
    }
    for (std::thread& th : vecThreads)
        th.join();
    g_Checks.Check(iBad == 0, "4 threads x 20 counts on one handle all answered",
                   std::to_string(iBad.load()) + " bad answers");
}

// Returns the whole file, or an empty string when it cannot be opened. The caller polls, so a log
// that does not exist yet counts as "not written so far" and not as an error.
std::string ReadLogFile() {
    std::string str;
    // Binary mode keeps the bytes as they are on disk; text mode would turn CR LF into LF and
    // could hide extra characters from the exact length test in IsLogEntry.
    if (std::FILE* pf = std::fopen("c:\\tavrin.log", "rb")) {
        char ac[512];
        std::size_t n;
        while ((n = std::fread(ac, 1, sizeof ac, pf)) > 0)
            str.append(ac, n);
        std::fclose(pf);
    }
    return str;
}

// "YYYY-MM-DD HH:MM:SS\t:\t" followed by the message, nothing else.
bool IsLogEntry(const std::string& str, const std::string& strMessage) {
    // The exact length rules out a second entry, older content and a trailing line break. For
    // "ProcessCommandF9EA error 2,num=9", 32 characters long, the file must hold 19 + 3 + 32 = 54
    // bytes. It also makes the fixed indexes below valid.
    if (str.size() != 19 + 3 + strMessage.size())
        return false;
    for (std::size_t i = 0; i < 19; ++i) {
        bool bDigit = str[i] >= '0' && str[i] <= '9';
        // Gives the separator that belongs at position i, or 0 where a digit is expected: dashes
        // at 4 and 7, the space at 10, colons at 13 and 16. Only the shape is tested, so a month
        // of 99 would pass.
        char cSep = i == 4 || i == 7 ? '-' : (i == 10 ? ' ' : (i == 13 || i == 16 ? ':' : 0));
        if (cSep != 0 ? str[i] != cSep : !bDigit)
            return false;
    }
    return str.compare(19, 3, "\t:\t") == 0 && str.compare(22, std::string::npos, strMessage) == 0;
}

// Drives the scripted peer through one connection: first the debug receiver, then its removal,
// then the log file. The receiver is set before the log-on so that the lines written while
// connecting are caught.
void CheckTraceAndLog(int iPort) {
    g_Api.m_pfnSetDebugOutput(OnDebugOutput);
    int32_t iTag = g_Api.m_pfnLogonServer("127.0.0.1", iPort, 0);
    if (!g_Checks.Check(iTag >= 0, "log-on to the scripted peer"))
        return;
    // The wait is needed because the line may come from another thread after the log-on has
    // returned. The comparison is exact, so a line with a prefix in front would not be found.
    g_Checks.Check(WaitForDebugLine("CreateThread receive thread", 2000),
                   "the socket's own lines reach the receiver, unprefixed");

    const std::string strTrace = "TAVRIN >>[[QueryDNS] out----------------- not expect here\n";
    NvsDnsInfo di;
    std::memset(&di, 0, sizeof di);
    CopyText(di.szName, "any");
    int32_t r = g_Api.m_pfnQuery(iTag, &di, nullptr, TAVRIN_PROTOCOL_BINARY);
    // The answer carries no device, so the address must stay empty and the name must still be the
    // caller's key. That also leaves di ready for the same query again below.
    g_Checks.Check(r == TAVRIN_ERR_NOT_FOUND && di.szAddrPart1[0] == '\0' && std::strcmp(di.szName, "any") == 0,
                   "query answered with status 1 but no device entry gives -103", ExpectedGot(-103, r));
    g_Checks.Check(CountDebugLines(strTrace) == 1, "the level-9 trace line reaches the receiver once, exactly");

    g_Api.m_pfnSetDebugOutput(nullptr);
    // Repeats the query that produced the trace line. The result must be the same while the count
    // stays at 1, which shows that the removed receiver was not called for it.
    r = g_Api.m_pfnQuery(iTag, &di, nullptr, TAVRIN_PROTOCOL_BINARY);
    g_Checks.Check(r == TAVRIN_ERR_NOT_FOUND && CountDebugLines(strTrace) == 1,
                   "after removing the receiver no more lines arrive");

    // A list reply that announces 9 entries is dropped with a log file entry.
    r = g_Api.m_pfnGetList(iTag, "a", "b", 0, nullptr, OnScratchText, TAVRIN_PROTOCOL_TEXT);
    const std::string strEntry = "ProcessCommandF9EA error 2,num=9";
    std::string strLog;
    // The request returns before its reply is handled, so the file is polled every 20 ms for up to
    // 5 seconds. The loop ends early only when the complete entry is there, so a half-written one
    // is simply read again.
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        strLog = ReadLogFile();
        if (IsLogEntry(strLog, strEntry))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < tEnd);
    g_Checks.Check(r == 0 && IsLogEntry(strLog, strEntry),
                   "c:\\tavrin.log holds one time-stamped entry (earlier content gone)", "file: " + strLog);
    // Tested after the wait for the log entry, because that entry shows the reply has been
    // handled; straight after the request, zero calls would prove nothing.
    g_Checks.Check(g_ScratchText.Calls() == 0, "the over-long list reply reaches no callback");
    g_Checks.Check(g_Api.m_pfnLogoffServer(iTag) == 0, "log-off from the scripted peer");
}

// Shows that a handle outlives its connection: the same iTag is used before and after the server
// closes, without a new log-on.
void CheckReconnect(int iPort) {
    int32_t iTag = g_Api.m_pfnLogonServer("127.0.0.1", iPort, 0);
    if (!g_Checks.Check(iTag >= 0, "log-on to the server that closes after one request"))
        return;
    int32_t iCount = -1;
    g_Checks.Check(g_Api.m_pfnGetCount(iTag, "a", "b", &iCount, TAVRIN_PROTOCOL_TEXT) == 0 && iCount == kSampleCount,
                   "first request answered before the server closes");
    // Once the server's close has arrived, the receive thread has ended and
    // the next request connects again before it sends. A request that
    // races the close gets 107 at once (not a 5000 ms time-out).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Any non-zero start value lets the loop run its first try.
    int32_t r = -100;
    int iTries = 0;
    // Only TAVRIN_ERR_CONNECTION_LOST, the race described above, earns another try, up to three in
    // all; any other error ends the loop and fails the check. If the first try gives 107 and the
    // second 0, the loop ends with iTries at 2.
    for (; iTries < 3 && r != 0; ++iTries) {
        iCount = -1;
        r = g_Api.m_pfnGetCount(iTag, "a", "b", &iCount, TAVRIN_PROTOCOL_BINARY);
        if (r != 0 && r != TAVRIN_ERR_CONNECTION_LOST)
            break;
    }
    g_Checks.Check(
        r == 0 && iCount == kSampleCount, "after the server closed, the same handle connects again and is answered",
        "after " + std::to_string(iTries) + " tries: r=" + std::to_string(r) + " count=" + std::to_string(iCount));
    g_Checks.Check(g_Api.m_pfnLogoffServer(iTag) == 0, "log-off after the reconnect");
}

// Needs the main server free of other connections from this process, because a duplicate log-on
// would be refused and HostIPStartup would fail.
void CheckHostIP(int iPort) {
    // 32767 is the largest value an int16_t holds; a higher port would turn negative in the casts
    // below. The skip is a note, not a failure.
    if (iPort > 32767) {
        g_Checks.Note("host-IP facade skipped: port " + std::to_string(iPort) + " does not fit its 16-bit port");
        return;
    }
    g_Checks.Check(g_Api.m_pfnHostIPStartup("127.0.0.1", static_cast<int16_t>(iPort)) == 0, "HostIPStartup");
    g_Checks.Check(g_Api.m_pfnHostIPStartup("127.0.0.1", static_cast<int16_t>(iPort)) == -1,
                   "a second HostIPStartup is refused");
    // Must start as an empty string, because HostIPQuery appends to the text already in the
    // buffer.
    char szAddress[32] = "";
    int32_t r = g_Api.m_pfnHostIPQuery("client-a", "Cam-East", "client-b", nullptr, szAddress);
    g_Checks.Check(r == 0 && std::strcmp(szAddress, "10.1.2.3/8000") == 0, "HostIPQuery gives the address text",
                   "r=" + std::to_string(r) + " address=" + szAddress);
    char szMissing[32] = "";
    r = g_Api.m_pfnHostIPQuery("client-a", "no-such-device", "client-b", nullptr, szMissing);
    // With no device found, both halves of the address are empty and only the slash between them
    // is left.
    g_Checks.Check(r == TAVRIN_ERR_NOT_FOUND && std::strcmp(szMissing, "/") == 0,
                   "HostIPQuery of an unknown name appends \"/\"");
    g_Checks.Check(g_Api.m_pfnHostIPCleanup() == 0, "HostIPCleanup");
}

// Closes the shared handle, then tests that Tavrin_Cleanup closes open connections by itself. iTag
// is invalid from here on, so the checks that use it must run earlier.
void CheckLogoffAndCleanup(int32_t iTag, int iPort) {
    g_Checks.Check(g_Api.m_pfnLogoffServer(iTag) == 0, "log-off");
    g_Checks.Check(g_Api.m_pfnLogoffServer(iTag) == -1, "a second log-off of the same handle gives -1");
    int32_t iCount = -1;
    g_Checks.Check(g_Api.m_pfnGetCount(iTag, "a", "b", &iCount, 0) == TAVRIN_ERR_NO_HANDLE,
                   "a request on a logged-off handle gives -2");
    // Both go to the same server, so duplicates must be allowed, at least for the second one. They
    // are left open on purpose for Tavrin_Cleanup to close.
    int32_t iA = g_Api.m_pfnLogonServer("127.0.0.1", iPort, 1);
    int32_t iB = g_Api.m_pfnLogonServer("127.0.0.1", iPort, 1);
    g_Checks.Check(iA > iTag && iB > iA, "handles count up and are not reused");
    g_Checks.Check(g_Api.m_pfnCleanup() == 0, "Tavrin_Cleanup");
    g_Checks.Check(g_Api.m_pfnGetCount(iA, "a", "b", &iCount, 0) == TAVRIN_ERR_NO_HANDLE &&
                       g_Api.m_pfnGetCount(iB, "a", "b", &iCount, 0) == TAVRIN_ERR_NO_HANDLE,
                   "after the clean-up every handle is gone");
    // Duplicates are refused this time, so the log-on succeeds only if the clean-up really removed
    // the two earlier connections. iC > iB also shows that a clean-up does not restart the
    // numbering; only a fresh copy of the DLL does.
    int32_t iC = g_Api.m_pfnLogonServer("127.0.0.1", iPort, 0);
    g_Checks.Check(iC > iB, "log-on works again after the clean-up");
    // Closed again because CheckHostIP connects to the same server next and must not meet a
    // duplicate.
    g_Api.m_pfnLogoffServer(iC);
}

// A request's reply wait on a worker thread must not pin the DLL: after the
// clean-up and FreeLibrary, and once the worker has ended, the module is
// gone, and LoadLibrary gives a fresh copy whose first handle is 0 again.
void CheckUnloadAndReload(CDllLoader& dll, const std::string& strDll, int iPort) {
    // This program uses no sockets itself, so FreeLibrary of tavrin.dll would
    // unload ws2_32.dll with it; under Wine the copy loaded next fails every
    // connect then (407). A host that unloads plugins keeps its own reference
    // to the socket library, as here.
    CDllLoader socketLibrary;
    g_Checks.Check(socketLibrary.Load("ws2_32.dll"), "unload: ws2_32.dll held by the host", socketLibrary.LastError());
    // Declared before the worker, which captures all of these by reference and is joined before
    // they go out of scope.
    std::mutex mutex;
    std::condition_variable cond;
    bool bAsked = false, bMayEnd = false;
    // -9 stays in place when the worker's log-on fails, so the check reports that the count was
    // never asked for.
    int32_t iResult = -9, iCount = -1;
    std::thread worker([&] {
        const int32_t iTag = g_Api.m_pfnLogonServer("127.0.0.1", iPort, 1);
        if (iTag >= 0)
            iResult = g_Api.m_pfnGetCount(iTag, "a", "b", &iCount, TAVRIN_PROTOCOL_BINARY);
        // The results are written before this lock is taken, and the main thread reads them after
        // it has seen bAsked under the same mutex, so they need no lock of their own.
        std::unique_lock<std::mutex> lock(mutex);
        bAsked = true;
        cond.notify_all();
        // Keeps the thread alive, with whatever the DLL holds for it, while the main thread cleans
        // up and unloads. From here on the worker touches only this program's objects and makes no
        // call through g_Api. The limit keeps the join from hanging for good.
        cond.wait_for(lock, std::chrono::seconds(30), [&] { return bMayEnd; });
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        cond.wait_for(lock, std::chrono::seconds(20), [&] { return bAsked; });
    }
    // The message shows the count if the call succeeded and otherwise its result code, so one
    // number tells which of the two went wrong.
    g_Checks.Check(iResult == 0 && iCount == kSampleCount, "unload: a binary count from a worker thread",
                   ExpectedGot(kSampleCount, iResult == 0 ? iCount : iResult));
    // Closes the worker's connection, which the worker itself never logs off. It has to come
    // before FreeLibrary, while the table's addresses are still valid.
    g_Checks.Check(g_Api.m_pfnCleanup() == 0, "unload: Tavrin_Cleanup");
    g_Checks.Check(dll.Unload(), "unload: FreeLibrary after the clean-up");
    {
        std::lock_guard<std::mutex> lock(mutex);
        bMayEnd = true;
    }
    cond.notify_all();
    // The join must come before the IsMapped check: the module need only be gone once the worker
    // has ended, so an earlier look could still find it.
    worker.join();
    g_Checks.Check(!CDllLoader::IsMapped(strDll.c_str()), "unload: the DLL is gone once the worker has ended");

    if (!g_Checks.Check(dll.Load(strDll.c_str()), "reload: LoadLibraryA " + strDll, dll.LastError()) || !BindAll(dll))
        return;
    g_Checks.Check(g_Api.m_pfnStartup() == 0, "reload: Tavrin_Startup");
    const int32_t iTag = g_Api.m_pfnLogonServer("127.0.0.1", iPort, 1);
    // Looked up directly because it is not in the table. It serves only to explain a failed
    // log-on, so a copy without this export gives a shorter message and not a failed check.
    auto pfnLastLogonError = reinterpret_cast<decltype(&Tavrin_LastLogonError)>(dll.Find("Tavrin_LastLogonError"));
    g_Checks.Check(iTag == 0, "reload: the first log-on of the new copy gets handle 0",
                   ExpectedGot(0, iTag) + (iTag < 0 && pfnLastLogonError != nullptr
                                               ? ", log-on error " + std::to_string(pfnLastLogonError())
                                               : std::string()));
    g_Checks.Check(g_Api.m_pfnCleanup() == 0, "reload: Tavrin_Cleanup");
    g_Checks.Check(dll.Unload(), "reload: FreeLibrary");
}

// Returns the port, or -1 for anything that is not a whole number from 1 to 65535. "8000x" fails
// because text is left after the digits, "" because nothing was read, and "0" and "65536" by
// range. A number too large for long is clamped by strtol and fails the range test too.
int ParsePort(const char* psz) {
    char* pEnd = nullptr;
    long l = std::strtol(psz, &pEnd, 10);
    return (pEnd == psz || *pEnd != '\0' || l < 1 || l > 65535) ? -1 : static_cast<int>(l);
}

} // namespace

// The list with an end through the DLL (3.2): the sample table's 12 devices
// on both framings, complete, with the host's pointer in every callback.
struct CListEnd {
    std::mutex m_Mutex;
    std::condition_variable m_Cond;
    int m_iEntries = 0;
    bool m_bWrongUser = false;
    bool m_bEnded = false;
    // Start values that cannot pass for a finished list: if OnEnd never comes, the comparison with
    // 12 received and 12 expected fails.
    int32_t m_iEnd = -999, m_iReceived = -1, m_iExpected = -1;
    // The callbacks are static because the DLL calls plain functions; pUser brings the object
    // back. OnDns adds 1 per call and OnText adds iCount, so both framings reach the same total of
    // 12.
    static void TAVRIN_CALL OnDns(void* pUser, int32_t, const NvsDnsInfo*) {
        static_cast<CListEnd*>(pUser)->Add(pUser, 1);
    }
    static void TAVRIN_CALL OnText(void* pUser, int32_t iCount, const NvsTextEntry*) {
        static_cast<CListEnd*>(pUser)->Add(pUser, iCount);
    }
    static void TAVRIN_CALL OnEnd(void* pUser, int32_t iEnd, int32_t iReceived, int32_t iExpected) {
        auto* p = static_cast<CListEnd*>(pUser);
        // Sets the fields and notifies under the lock, so the waiting thread sees them together.
        // It also cannot leave its wait and destroy the list while m_Cond is still being used
        // here.
        std::lock_guard<std::mutex> lock(p->m_Mutex);
        p->m_bEnded = true;
        p->m_iEnd = iEnd;
        p->m_iReceived = iReceived;
        p->m_iExpected = iExpected;
        p->m_Cond.notify_all();
    }
    void Add(void* pUser, int n) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_bWrongUser |= pUser != this;
        m_iEntries += n;
    }
};

// Each protocol gets its own CListEnd, so the totals start from zero. Both receivers are passed
// each time, and the protocol decides which one is called.
void CheckListEx(int32_t iTag) {
    for (int32_t iProtocol : {TAVRIN_PROTOCOL_TEXT, TAVRIN_PROTOCOL_BINARY}) {
        const std::string strName = std::string("Tavrin_GetListEx, ") + (iProtocol == 5 ? "binary" : "text");
        CListEnd list;
        const int32_t r = g_Api.m_pfnGetListEx(iTag, "host", "test", 0, iProtocol, &CListEnd::OnDns, &CListEnd::OnText,
                                               &CListEnd::OnEnd, &list);
        // The lock is held from the wait through the check, so the fields are read while no
        // callback can change them. Being declared after list, it is released before list is
        // destroyed.
        std::unique_lock<std::mutex> lock(list.m_Mutex);
        // OnEnd may have run before this line; the predicate is tested first, so an early end is
        // not missed.
        list.m_Cond.wait_for(lock, std::chrono::seconds(10), [&] { return list.m_bEnded; });
        g_Checks.Check(r == 0 && list.m_bEnded && list.m_iEnd == TAVRIN_LIST_COMPLETE && list.m_iReceived == 12 &&
                           list.m_iExpected == 12 && list.m_iEntries == 12 && !list.m_bWrongUser,
                       strName + ": complete, 12 of 12, pUser in every callback",
                       "result " + std::to_string(r) + ", end " + std::to_string(list.m_iEnd) + ", " +
                           std::to_string(list.m_iReceived) + " of " + std::to_string(list.m_iExpected));
    }
    // A value of 49 must be refused with -1 and 5000 accepted. The accepted limits stay set on
    // iTag for the checks that follow. A null callback must be accepted as well.
    g_Checks.Check(
        g_Api.m_pfnSetTimeouts(iTag, 49, 6000) == -1 && g_Api.m_pfnSetTimeouts(iTag, 5000, 6000) == 0 &&
            g_Api.m_pfnGetConnectionState(iTag) == TAVRIN_STATE_CONNECTED &&
            g_Api.m_pfnSetConnectionCallback(iTag, nullptr, nullptr) == 0 && g_Api.m_pfnLastRequestError() == 0,
        "Tavrin_SetTimeouts, Tavrin_GetConnectionState, Tavrin_SetConnectionCallback, Tavrin_LastRequestError");
}

int main(int argc, char** argv) {
    int iMainPort = -1, iClosePort = -1, iScriptedPort = -1;
    std::string strDll = CDllLoader::ProgramFolder() + "tavrin.dll";
    // Options are read in pairs, so a last option without a value is ignored and an unknown one is
    // skipped together with its value. A bad port becomes -1, the same as a port not given: that
    // is a usage error for --main and a skipped check for the other two.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string strOpt = argv[i];
        if (strOpt == "--main")
            iMainPort = ParsePort(argv[i + 1]);
        else if (strOpt == "--close-after")
            iClosePort = ParsePort(argv[i + 1]);
        else if (strOpt == "--scripted")
            iScriptedPort = ParsePort(argv[i + 1]);
        else if (strOpt == "--dll")
            strDll = argv[i + 1];
    }
    if (iMainPort < 0) {
        std::fprintf(stderr, "usage: %s --main PORT [--close-after PORT] [--scripted PORT] [--dll PATH]\n", argv[0]);
        return 2;
    }

    CDllLoader dll;
    // A failed load or a missing export ends the run here, because the checks below would call
    // through null pointers.
    if (!g_Checks.Check(dll.Load(strDll.c_str()), "LoadLibraryA " + strDll, dll.LastError()) || !BindAll(dll))
        return g_Checks.Summary();

    CheckBasics();
    // The order matters from here: the log-on comes first for handle 0, and the checks in the
    // block share that handle until CheckLogoffAndCleanup closes it.
    int32_t iTag = CheckLogon(iMainPort);
    if (iTag >= 0) {
        CheckCounts(iTag);
        CheckTextList(iTag);
        CheckDnsList(iTag);
        CheckListEx(iTag);
        CheckQueries(iTag);
        CheckConnect(iTag);
        CheckServerVersion(iTag);
        CheckConcurrentRequests(iTag);
    }
    // The scripted peer and the closing server use handles of their own, so these checks also run
    // when the main log-on failed. They come before the clean-up, which would close every
    // connection.
    if (iScriptedPort > 0)
        CheckTraceAndLog(iScriptedPort);
    else
        g_Checks.Note("no --scripted port: trace line and log file not checked");
    if (iClosePort > 0)
        CheckReconnect(iClosePort);
    else
        g_Checks.Note("no --close-after port: reconnect not checked");
    if (iTag >= 0)
        CheckLogoffAndCleanup(iTag, iMainPort);
    // After the clean-up: the facade's own log-on refuses a duplicate of an
    // open connection to the same server.
    CheckHostIP(iMainPort);
    // Must stay last: it leaves the DLL unloaded, and nothing in g_Api may be called after it.
    CheckUnloadAndReload(dll, strDll, iMainPort);
    return g_Checks.Summary();
}

// netfault_client: the host side of the network fault suite (run.sh). It
// logs on to tavrin-dirserver across a faulty link, checks every answer
// against the table the server serves, and turns faults on and off through
// the harness's control command (run.sh --ctl DIR ACTION) at the moments a
// case needs them. One case per run; it prints its figures as "FIGURE" lines
// and its verdict as the last line: "RESULT <case> PASS" or
// "RESULT <case> FAIL: <reasons>". Exit 0 on PASS, 1 on FAIL, 2 on misuse.
//
//   netfault_client table N FILE [--altered]
//   netfault_client run CASE --server ADDR --port N --ctl COMMAND [--devices N]
#include "netfault_table.h"
#include "tavrin/tavrin.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace netfault;
using Clock = std::chrono::steady_clock;

// Bounds the cases hold the library to.
constexpr double kCallLimitMs = 12000;      // a reconnect (6 s check) and a reply wait (5 s), with slack
// Compared as an unrounded double, so a close of 100.4 ms fails although the message prints it as
// 100.
constexpr double kCloseLimitMs = 100;       // log-off / clean-up with no callback running
// CloseDuring checks this bound beside the 100 ms one. The log-off during an arriving list has
// just this one, since a list callback may be running at that moment.
constexpr double kCloseHardLimitMs = 10000; // log-off / clean-up in every case
// Measured from the moment the close begins to the end of the waiting request, not from the
// request's own start.
constexpr double kWakeLimitMs = 500;        // a request waiting on a connection being closed
constexpr double kLogonLimitMs = 7000;      // log-on to an address that drops SYNs (6 s check)
constexpr double kRecoveryTargetMs = 7000;  // first right answer after the fault ends

enum class EKind { BinQuery, BinCount, TextQuery, TextCount, Connect, HostIP };
const char* KindName(EKind e) {
    switch (e) {
    case EKind::BinQuery:
        return "bin-query";
    case EKind::BinCount:
        return "bin-count";
    case EKind::TextQuery:
        return "text-query";
    case EKind::TextCount:
        return "text-count";
    case EKind::Connect:
        return "connect";
    case EKind::HostIP:
        return "hostip-query";
    }
    // Reached just for a value outside the enum. With no default in the switch, a compiler can
    // still warn when a new kind has no name here.
    return "?";
}

// What a request's result says about the answer.
enum class EClass {
    Right,   // 0 and every field as the table has it
    Wrong,   // 0 with fields of another device: a wrong answer handed out as success
    Foreign, // a code only another request's reply explains (301, 304, -103, 152, 303)
    Timeout, // 302
    Lost,    // 107
    Gone,    // -2: the handle is gone
    Other
};
const char* ClassName(EClass e) {
    switch (e) {
    case EClass::Right:
        return "right";
    case EClass::Wrong:
        return "wrong";
    case EClass::Foreign:
        return "foreign";
    case EClass::Timeout:
        return "timeout";
    case EClass::Lost:
        return "lost";
    case EClass::Gone:
        return "gone";
    case EClass::Other:
        return "other";
    }
    return "?";
}

// One finished request. The times come from CCase::NowMs, the same clock the case thread reads
// around a log-off or a fault, so CloseDuring and the recovery figures can compare them directly.
struct Outcome {
    double dStartMs = 0, dEndMs = 0; // since the case started
    EKind eKind = EKind::BinQuery;
    int iDev = 0;
    int iResult = 0;
    EClass eClass = EClass::Other;
    // Filled when the library returned 0 but the content differs from the table. Empty together
    // with iResult 0 is what makes an answer Right.
    std::string strDiff;
    double Ms() const { return dEndMs - dStartMs; }
};

// The collector of list entries; one list at a time in a process.
struct CListCollector {
    // Guards both vectors. The callbacks append under it while RunList waits on m_cv, so code that
    // holds it outside a wait keeps the callbacks blocked.
    std::mutex m_mx;
    std::condition_variable m_cv;
    std::vector<NvsDnsInfo> m_vecDns;
    std::vector<NvsTextEntry> m_vecText;
    std::atomic<int> m_iCallbacks{0};
};
// Global because the callbacks receive no context argument through which a caller could pass its
// own collector.
CListCollector g_list;

// Copies the entry, so nothing here depends on how long the library keeps its buffer. A null entry
// adds nothing but still notifies; RunList's wait then finds the size unchanged and goes on
// waiting.
void TAVRIN_CALL OnDnsEntry(int32_t /*iCount*/, NvsDnsInfo* pEntry) {
    std::lock_guard<std::mutex> lock(g_list.m_mx);
    if (pEntry)
        g_list.m_vecDns.push_back(*pEntry);
    ++g_list.m_iCallbacks;
    g_list.m_cv.notify_all();
}

// Text entries arrive as an array, so one call can add several rows. The copy stops at iCount or
// at 8, whichever is smaller: a count of 3 adds three entries, and a null array adds none.
void TAVRIN_CALL OnTextEntries(int32_t iCount, NvsTextEntry* pEntries) {
    std::lock_guard<std::mutex> lock(g_list.m_mx);
    for (int i = 0; pEntries && i < iCount && i < 8; ++i)
        g_list.m_vecText.push_back(pEntries[i]);
    ++g_list.m_iCallbacks;
    g_list.m_cv.notify_all();
}

// The state one case shares with its request threads: the expected table, the clock, the output
// and the list of failures. The request threads keep a reference to it, so it must outlive every
// CRequestLoop made from it.
class CCase {
public:
    // The expected table is built unaltered whatever the server serves. That is what lets the
    // self-check see an altered server table as differences.
    CCase(std::string strName, std::string strServer, int iPort, std::string strCtl, int nDevices)
        : m_strName(std::move(strName)), m_strServer(std::move(strServer)), m_iPort(iPort), m_strCtl(std::move(strCtl)),
          m_vecTable(MakeTable(nDevices, false)), m_tStart(Clock::now()) {}

    const std::string& Name() const { return m_strName; }
    const std::vector<Device>& Table() const { return m_vecTable; }
    int Devices() const { return static_cast<int>(m_vecTable.size()); }

    double NowMs() const { return std::chrono::duration<double, std::milli>(Clock::now() - m_tStart).count(); }
    // Takes a point on the case clock, not a duration. A point already past returns at once, so a
    // case that ran late goes straight on to its next step.
    void SleepUntilMs(double dMs) const {
        double d = dMs - NowMs();
        if (d > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long long>(d * 1000)));
    }

    // The lock keeps lines from the request threads whole, and the flush hands each line to the
    // harness when it is printed, even when stdout is a pipe and therefore block-buffered.
    void Line(const std::string& str) {
        std::lock_guard<std::mutex> lock(m_mxOut);
        std::printf("%s\n", str.c_str());
        std::fflush(stdout);
    }
    void Log(const std::string& str) {
        char sz[32];
        std::snprintf(sz, sizeof sz, "[%8.1f ms] ", NowMs());
        Line(sz + str);
    }
    void Figure(const std::string& strKey, const std::string& strValue) { Line("FIGURE " + strKey + "=" + strValue); }
    void Figure(const std::string& strKey, double d) { Figure(strKey, Fmt(d)); }
    // Rounds to whole units for display: 99.6 prints as 100. Bounds are compared on the unrounded
    // values.
    static std::string Fmt(double d) {
        char sz[32];
        std::snprintf(sz, sizeof sz, "%.0f", d);
        return sz;
    }
    // Records the reason and lets the case go on, so one run can report several failures. Ending
    // the case is left to the caller.
    void Fail(const std::string& strReason) {
        Log("FAIL " + strReason);
        // Taken after Log has returned: Log prints through Line, which locks this same
        // non-recursive mutex, so holding it across the call would deadlock.
        std::lock_guard<std::mutex> lock(m_mxOut);
        m_vecFailures.push_back(strReason);
    }
    void Expect(bool bOk, const std::string& strReason) {
        if (!bOk)
            Fail(strReason);
    }

    // Runs an action of the harness's control command; a failure is the
    // harness's, not the library's, and ends the case.
    bool Ctl(const std::string& strAction) {
        Log("ctl " + strAction);
        // Blocks until the command has ended, so a time read after Ctl returns lies after the
        // action. On POSIX the value is a wait status, so a command that exits with 1 shows up as
        // 256.
        int rc = std::system((m_strCtl + " " + strAction).c_str());
        if (rc != 0) {
            Fail("harness: ctl " + strAction + " failed (" + std::to_string(rc) + ")");
            return false;
        }
        return true;
    }

    // For log-ons that must succeed. A negative handle is recorded as a failure here, so callers
    // just test the sign and return.
    int Logon(const char* pszWhat) {
        double t0 = NowMs();
        int iTag = Tavrin_LogonServer(m_strServer.c_str(), m_iPort, 1);
        // Read straight after the log-on and before anything else is called, so that it describes
        // this attempt.
        int iWhy = Tavrin_LastLogonError();
        Log(std::string("log-on ") + pszWhat + " -> " + std::to_string(iTag) + " (" + Fmt(NowMs() - t0) +
            " ms, last log-on error " + std::to_string(iWhy) + ")");
        if (iTag < 0)
            Fail(std::string("harness: log-on ") + pszWhat + " failed on a working link");
        return iTag;
    }
    // The log-on without log line or verdict, for the case in which failing is the expected
    // result. The caller judges both the handle and the reason.
    int RawLogon(int* piWhy) {
        int iTag = Tavrin_LogonServer(m_strServer.c_str(), m_iPort, 1);
        *piWhy = Tavrin_LastLogonError();
        return iTag;
    }

    // One request, its answer checked against the table.
    Outcome Request(int iTag, EKind eKind, int iDev) {
        // Works on locals and only reads the table, so several CRequestLoop threads can call it on
        // one case at once. iDev indexes the table unchecked and must lie in 0..Devices()-1.
        Outcome o;
        o.eKind = eKind;
        o.iDev = iDev;
        const Device& dev = m_vecTable[static_cast<size_t>(iDev)];
        o.dStartMs = NowMs();
        switch (eKind) {
        case EKind::BinQuery: {
            // Zeroed first, so a field that the reply leaves unset compares as empty or zero
            // instead of as leftover stack content. The id goes in and the answer comes back in
            // the same struct.
            NvsDnsInfo info{};
            std::snprintf(info.szId, sizeof info.szId, "%s", dev.strId.c_str());
            o.iResult = Tavrin_Query(iTag, &info, nullptr, TAVRIN_PROTOCOL_BINARY);
            if (o.iResult == 0)
                o.strDiff = CheckDns(info, dev);
            break;
        }
        case EKind::TextQuery: {
            NvsTextQuery query{};
            std::snprintf(query.szNvsId, sizeof query.szNvsId, "%s", dev.strId.c_str());
            o.iResult = Tavrin_Query(iTag, nullptr, &query, TAVRIN_PROTOCOL_TEXT);
            if (o.iResult == 0)
                o.strDiff = CheckTextQuery(query, dev);
            break;
        }
        case EKind::Connect: {
            NvsConnectRequest request{};
            // The device varies while the other two arguments stay constant. A rejection of user
            // or proxy therefore does not fit this request and is classed as Foreign below.
            std::snprintf(request.szArg0, sizeof request.szArg0, "%s", dev.strId.c_str());
            std::snprintf(request.szArg1, sizeof request.szArg1, "user");
            std::snprintf(request.szArg2, sizeof request.szArg2, "proxy");
            NvsConnectResult result{};
            o.iResult = Tavrin_ConnectNVS(iTag, &request, &result);
            if (o.iResult == 0)
                o.strDiff = CheckConnect(result, dev);
            break;
        }
        case EKind::HostIP: {
            // The facade's own connection, looked up by name; the handle is not used.
            char szAddress[32] = {};
            o.iResult = HostIPQuery("", dev.strName.c_str(), "", nullptr, szAddress);
            // The facade returns one string, so the two address parts of the table row are joined
            // with a slash and must match it exactly.
            if (o.iResult == 0 && std::string(szAddress) != dev.strAddrPart1 + "/" + dev.strAddrPart2)
                o.strDiff = std::string("address (") + szAddress + ")";
            break;
        }
        case EKind::BinCount:
        case EKind::TextCount: {
            // Starts at -1, which can't equal the table size, so a count that was never written is
            // caught even if the call returns 0. The expected number is the same for every device;
            // iDev matters here just for the log line.
            int32_t iCount = -1;
            o.iResult = Tavrin_GetCount(iTag, "", "", &iCount,
                                        eKind == EKind::BinCount ? TAVRIN_PROTOCOL_BINARY : TAVRIN_PROTOCOL_TEXT);
            if (o.iResult == 0 && iCount != Devices())
                o.strDiff = "count " + std::to_string(iCount);
            break;
        }
        }
        // Taken before classifying and logging, so time spent waiting for the output lock does not
        // count as call time.
        o.dEndMs = NowMs();
        switch (o.iResult) {
        case 0:
            // Success by return code is not enough: a 0 with differing fields becomes Wrong, which
            // fails the case in Summarise.
            o.eClass = o.strDiff.empty() ? EClass::Right : EClass::Wrong;
            break;
        case TAVRIN_ERR_TIMEOUT:
            o.eClass = EClass::Timeout;
            break;
        case TAVRIN_ERR_CONNECTION_LOST:
            o.eClass = EClass::Lost;
            break;
        case TAVRIN_ERR_NO_HANDLE:
            o.eClass = EClass::Gone;
            break;
        // The devices asked for are rows of the table and the requests are well formed, so these
        // codes are treated as the mark of a reply that belonged to another request.
        case TAVRIN_ERR_BAD_REPLY:
        case TAVRIN_ERR_WRONG_REPLY:
        case TAVRIN_ERR_NOT_FOUND:
        case TAVRIN_ERR_PROXY_INVALID:
        case TAVRIN_ERR_USER_INVALID:
            o.eClass = EClass::Foreign;
            break;
        default:
            o.eClass = EClass::Other;
            break;
        }
        // Timeouts, lost connections and closed handles are expected under faults and stay out of
        // the log unless the call ran past its bound. They still count in the summary.
        if (o.eClass == EClass::Wrong || o.eClass == EClass::Foreign || o.eClass == EClass::Other ||
            o.Ms() > kCallLimitMs)
            Log(Describe(o));
        return o;
    }

    // Gives one line such as "bin-query ID -> 302 timeout in 5003 ms", with the differing fields
    // appended when there are any.
    std::string Describe(const Outcome& o) const {
        std::ostringstream s;
        s << KindName(o.eKind) << " " << m_vecTable[static_cast<size_t>(o.iDev)].strId << " -> " << o.iResult << " "
          << ClassName(o.eClass) << " in " << Fmt(o.Ms()) << " ms";
        if (!o.strDiff.empty())
            s << " (fields that differ: " << o.strDiff << ")";
        return s.str();
    }

    // Figures of a set of outcomes; wrong and foreign answers and (with
    // bCallBound) calls past the bound fail the case.
    void Summarise(const std::string& strLabel, const std::vector<Outcome>& vec, bool bCallBound = true) {
        // Ordered by the enum's declaration order, so the results figure lists the classes in a
        // fixed order, for example "right:12,timeout:3".
        std::map<EClass, int> counts;
        double dMax = 0, dSum = 0;
        for (const Outcome& o : vec) {
            ++counts[o.eClass];
            dMax = std::max(dMax, o.Ms());
            dSum += o.Ms();
        }
        std::string str;
        // Built before the counts[...] lookups below. operator[] inserts a zero for an absent
        // class, which would otherwise appear here as "wrong:0".
        for (auto& [eClass, n] : counts)
            str += std::string(str.empty() ? "" : ",") + ClassName(eClass) + ":" + std::to_string(n);
        Figure(strLabel + "_calls", static_cast<double>(vec.size()));
        Figure(strLabel + "_results", str.empty() ? "none" : str);
        Figure(strLabel + "_wrong", counts[EClass::Wrong]);
        Figure(strLabel + "_foreign", counts[EClass::Foreign]);
        Figure(strLabel + "_max_call_ms", dMax);
        // An empty set reports 0 instead of dividing zero by zero.
        Figure(strLabel + "_mean_call_ms", vec.empty() ? 0 : dSum / static_cast<double>(vec.size()));
        Expect(counts[EClass::Wrong] == 0,
               strLabel + ": " + std::to_string(counts[EClass::Wrong]) + " wrong answers handed out as success");
        Expect(counts[EClass::Foreign] == 0, strLabel + ": " + std::to_string(counts[EClass::Foreign]) +
                                                 " results caused by another request's reply");
        // Unexpected codes fail the case too. Timeout, Lost and Gone do not fail it here; a case
        // that needs right answers has to check for them itself.
        Expect(counts[EClass::Other] == 0,
               strLabel + ": " + std::to_string(counts[EClass::Other]) + " unexpected results");
        // Callers whose requests queue behind each other on one handle pass bCallBound as false,
        // because a queued call's length includes the waits of those before it.
        Expect(!bCallBound || dMax <= kCallLimitMs,
               strLabel + ": a call took " + Fmt(dMax) + " ms (bound " + Fmt(kCallLimitMs) + ")");
    }

    // Call it last: it prints the verdict line, and it reads the failures without the lock, so the
    // request threads must have ended. The return value becomes the exit code.
    int Finish() {
        if (m_vecFailures.empty()) {
            Line("RESULT " + m_strName + " PASS");
            return 0;
        }
        std::string str;
        for (const std::string& s : m_vecFailures)
            str += (str.empty() ? "" : "; ") + s;
        Line("RESULT " + m_strName + " FAIL: " + str);
        return 1;
    }

private:
    std::string m_strName, m_strServer;
    int m_iPort;
    std::string m_strCtl;
    std::vector<Device> m_vecTable;
    // Declared after the table and therefore initialised after it, so the time spent building the
    // table is not on the case clock.
    Clock::time_point m_tStart;
    // Guards both stdout and m_vecFailures.
    std::mutex m_mxOut;
    std::vector<std::string> m_vecFailures;
};

// Devices asked in turn: a stride through the table so that neighbouring
// requests ask far-apart devices.
class CDeviceCycle {
public:
    // Needs nDevices above zero, for the modulo, and a start that is not negative, since a
    // negative remainder would be an invalid index.
    explicit CDeviceCycle(int nDevices, int iStart = 0) : m_nDevices(nDevices), m_iNext(iStart % nDevices) {}
    int Next() {
        int i = m_iNext;
        // 7919 is prime, so unless the table size is a multiple of it every device comes up once
        // before any repeats. With 10000 devices from 0 the order is 0, 7919, 5838, 3757. The sum
        // is made in long long so that it can't overflow int for a very large table.
        m_iNext = static_cast<int>((static_cast<long long>(m_iNext) + 7919) % m_nDevices);
        return i;
    }

private:
    int m_nDevices;
    int m_iNext;
};

// A host thread asking requests on one handle in turn until stopped (or
// until iMaxCalls), pacing iPauseMs after each call.
class CRequestLoop {
public:
    // vecKinds must not be empty, as Run takes a remainder by its size. The seed spreads the
    // starting devices: with 10000 devices, seeds 100, 101 and 102 start at 900, 1909 and 2918, so
    // parallel loops ask different devices.
    CRequestLoop(CCase& c, int iTag, std::vector<EKind> vecKinds, int iPauseMs, int iMaxCalls = 1 << 30, int iSeed = 1)
        : m_case(c), m_iTag(iTag), m_vecKinds(std::move(vecKinds)), m_iPauseMs(iPauseMs), m_iMaxCalls(iMaxCalls),
          m_cycle(c.Devices(), iSeed * 1009) {
        // Started in the body, when every member, including the flags and the mutex declared
        // further down, has been constructed. Starting it in the initialiser list would depend on
        // the order of declaration.
        m_thread = std::thread([this] { Run(); });
    }
    // Lets a case return early, for example when a control action fails. The thread is joined on
    // the way out; destroying a std::thread that is still joinable would terminate the process.
    ~CRequestLoop() { Stop(); }

    // Takes effect between calls: a request already under way is waited for, so this can last as
    // long as that request. A second call does nothing more, because the thread is no longer
    // joinable.
    void Stop() {
        m_bStop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    bool Done() const { return m_bDone; }
    // Returns a copy, so the caller can walk through it while the loop goes on appending.
    std::vector<Outcome> Outcomes() {
        std::lock_guard<std::mutex> lock(m_mx);
        return m_vecOutcomes;
    }
    // Waits until fnReady holds for the outcomes so far, or the deadline.
    bool WaitFor(const std::function<bool(const std::vector<Outcome>&)>& fnReady, double dDeadlineMs) {
        // The deadline is a point on the case clock, not a duration. Callers pass a predicate that
        // returns false to wait just for the loop's end or the deadline. Polling every 20 ms does
        // not blur the figures, since those come from the times stored in the outcomes.
        for (;;) {
            if (fnReady(Outcomes()))
                return true;
            // Asks once more with a fresh copy: the loop may have stored its last outcome and set
            // m_bDone after the check above.
            if (m_case.NowMs() >= dDeadlineMs || m_bDone)
                return fnReady(Outcomes());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

private:
    void Run() {
        // The kinds come round in order. With kBinaryKinds, call 4 takes index 4 % 3 = 1, a count.
        for (int i = 0; i < m_iMaxCalls && !m_bStop; ++i) {
            Outcome o = m_case.Request(m_iTag, m_vecKinds[static_cast<size_t>(i) % m_vecKinds.size()], m_cycle.Next());
            {
                // Held for the append alone. The request runs outside the lock, so WaitFor and
                // Outcomes are not held up by a call that waits seconds for its reply.
                std::lock_guard<std::mutex> lock(m_mx);
                m_vecOutcomes.push_back(o);
            }
            // The handle is closed, so further calls could not succeed. The outcome is stored
            // before leaving, which is how CloseDuring sees the -2.
            if (o.iResult == TAVRIN_ERR_NO_HANDLE)
                break;
            // Sleeps in slices of 10 ms so that Stop is noticed soon: a pause of 200 ms is 20
            // slices. A pause of 0 sends the next request at once.
            for (int t = 0; t < m_iPauseMs && !m_bStop; t += 10)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m_bDone = true;
    }

    CCase& m_case;
    int m_iTag;
    std::vector<EKind> m_vecKinds;
    int m_iPauseMs;
    int m_iMaxCalls;
    CDeviceCycle m_cycle;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bDone{false};
    std::mutex m_mx;
    std::vector<Outcome> m_vecOutcomes;
    std::thread m_thread;
};

// The last kind and the first are both queries, so two queries for different devices follow each
// other at every wrap. A reply handed to the wrong one then shows in the fields.
const std::vector<EKind> kBinaryKinds = {EKind::BinQuery, EKind::BinCount, EKind::BinQuery};
// Queries and connects come in pairs for far-apart devices, so a reply that slips to the next
// request of its kind carries another device's fields.
const std::vector<EKind> kTextKinds = {EKind::TextQuery, EKind::TextQuery, EKind::Connect, EKind::Connect,
                                       EKind::TextCount};
// Alternates both framings and several reply types on one handle, so a misplaced reply may also be
// of a type the waiting request does not expect.
const std::vector<EKind> kMixedKinds = {EKind::BinQuery, EKind::TextQuery, EKind::Connect, EKind::BinCount,
                                        EKind::TextCount};

// Log-off (of vecTags[0]) or clean-up while three host threads per handle
// keep asking on it: the close must return within 100 ms, the request that
// was waiting must wake at once, none may get a wrong answer.
void CloseDuring(CCase& c, const std::string& strLabel, const std::vector<int>& vecTags, bool bCleanup,
                 const std::vector<EKind>& vecKinds, int iSettleMs) {
    // Starts the loops, lets them settle, times the close, joins the loops and then sorts their
    // outcomes by when they ran relative to the close. The loops are held by pointer because their
    // threads have captured their address, so they can't be moved.
    std::vector<std::unique_ptr<CRequestLoop>> vecLoops;
    // Starts far from the default seed of 1, so a loop the case keeps running on another handle
    // asks about other devices.
    int iSeed = 100;
    for (int iTag : vecTags)
        for (int k = 0; k < 3; ++k)
            vecLoops.push_back(std::make_unique<CRequestLoop>(c, iTag, vecKinds, 10, 1 << 30, iSeed++));
    // Gives each thread time to have a request waiting. Callers choose it to suit the fault, for
    // example 1500 ms where replies take 6 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(iSettleMs));
    // t0 and t1 enclose nothing but the close. They split the outcomes into those in flight at t0
    // and those started after t1.
    double t0 = c.NowMs();
    int iResult = bCleanup ? Tavrin_Cleanup() : Tavrin_LogoffServer(vecTags[0]);
    double t1 = c.NowMs();
    c.Log(strLabel + (bCleanup ? ": clean-up" : ": log-off") + " -> " + std::to_string(iResult) + " in " +
          CCase::Fmt(t1 - t0) + " ms");
    // The loops end on -2; anything still running after the bound is stopped.
    for (auto& p : vecLoops)
        p->WaitFor([](const std::vector<Outcome>&) { return false; }, t1 + 15000);
    // Joins the threads, so the outcomes read below are final. A request that is stuck would hold
    // the case here.
    for (auto& p : vecLoops)
        p->Stop();
    // Stays -1 when no request was in flight. That passes the wake bound and is reported as
    // "none".
    double dWakeMax = -1;
    int nInFlight = 0, nStartedAfter = 0;
    std::vector<Outcome> vecAll;
    int iThread = 0;
    for (auto& p : vecLoops) {
        ++iThread;
        const std::vector<Outcome> vec = p->Outcomes();
        for (size_t i = 0; i < vec.size(); ++i) {
            const Outcome& o = vec[i];
            vecAll.push_back(o);
            // Written as an addition because the sizes are unsigned: with two outcomes, vec.size()
            // - 4 would wrap round to a huge number. With ten outcomes, entries 6 to 9 are
            // printed.
            if (i + 4 >= vec.size()) // the last calls of each thread, around the close
                c.Line("  " + strLabel + " thread " + std::to_string(iThread) + ": " + CCase::Fmt(o.dStartMs) + ".." +
                       CCase::Fmt(o.dEndMs) + " ms " + c.Describe(o));
            // In flight means begun before the close and ended at or after its start. With t0 at
            // 1500, a request running from 1200 to 1530 counts, with a wake time of 30 ms.
            if (o.dStartMs < t0 && o.dEndMs >= t0) {
                ++nInFlight;
                dWakeMax = std::max(dWakeMax, o.dEndMs - t0);
            }
            // Judges just requests begun after the close returned. One begun between t0 and t1
            // races with the close and may rightly get either result.
            if (o.dStartMs > t1 && o.iResult != TAVRIN_ERR_NO_HANDLE)
                ++nStartedAfter;
        }
    }
    c.Figure(strLabel + "_close_ms", t1 - t0);
    c.Figure(strLabel + "_in_flight", nInFlight);
    c.Figure(strLabel + "_wake_max_ms", dWakeMax < 0 ? std::string("none") : CCase::Fmt(dWakeMax));
    // Calls queued behind each other on one handle are judged by how soon
    // they return after the close, not by their whole length.
    c.Summarise(strLabel, vecAll, false);
    c.Expect(iResult == 0, strLabel + ": close returned " + std::to_string(iResult));
    // The two checks are separate, so a close of 3 s fails the 100 ms bound alone, while one of 12
    // s is reported against both.
    c.Expect(t1 - t0 <= kCloseHardLimitMs, strLabel + ": close took " + CCase::Fmt(t1 - t0) + " ms (hard bound 10 s)");
    c.Expect(t1 - t0 <= kCloseLimitMs,
             strLabel + ": close took " + CCase::Fmt(t1 - t0) + " ms (bound " + CCase::Fmt(kCloseLimitMs) + " ms)");
    c.Expect(dWakeMax <= kWakeLimitMs, strLabel + ": a waiting request returned " + CCase::Fmt(dWakeMax) +
                                           " ms after the close began (bound " + CCase::Fmt(kWakeLimitMs) + " ms)");
    c.Expect(nStartedAfter == 0,
             strLabel + ": " + std::to_string(nStartedAfter) + " requests ran on the handle after it was closed");
}

struct ListFigures {
    size_t nReceived = 0;
    // Entries that differ from their row, or 1 when the count succeeded with a wrong number and no
    // list was requested.
    int nWrong = 0;
    bool bComplete = false;
    double dMs = 0;
    std::vector<std::string> vecWrongSamples;
    // Positions of every wrong entry, while the samples stop at five. The self-check needs them
    // all to compare with the rows it knows to be altered.
    std::vector<int> vecWrongIndex;
};

// The complete-list pattern: count, list, wait until every entry arrived
// or 5 s pass without a new one; every entry is checked against its row.
ListFigures RunList(CCase& c, int iTag, bool bBinary, double dLimitMs) {
    // Count and entries go through the global collector, so two lists must not run at the same
    // time. A result with bComplete false covers a failed count, a refused list and one that
    // stopped early.
    ListFigures f;
    {
        // Emptied before the list is requested; clearing afterwards could discard entries that had
        // already arrived.
        std::lock_guard<std::mutex> lock(g_list.m_mx);
        g_list.m_vecDns.clear();
        g_list.m_vecText.clear();
    }
    double t0 = c.NowMs();
    int32_t iCount = -1;
    int rc = Tavrin_GetCount(iTag, "", "", &iCount, bBinary ? TAVRIN_PROTOCOL_BINARY : TAVRIN_PROTOCOL_TEXT);
    if (rc != 0 || iCount != c.Devices()) {
        c.Log("list count -> " + std::to_string(rc) + ", count " + std::to_string(iCount));
        // A count that fails is left as an incomplete list, whereas a successful count with the
        // wrong number is a wrong answer.
        f.nWrong += rc == 0 ? 1 : 0;
        return f;
    }
    rc = Tavrin_GetList(iTag, "", "", 0, OnDnsEntry, OnTextEntries,
                        bBinary ? TAVRIN_PROTOCOL_BINARY : TAVRIN_PROTOCOL_TEXT);
    // 0 means that the request was accepted. The entries arrive later through the callbacks.
    if (rc != 0) {
        c.Log("list -> " + std::to_string(rc));
        return f;
    }
    // Held until the function returns, so the entries can't change while they are checked.
    // wait_for releases it while waiting, which is when the callbacks can append.
    std::unique_lock<std::mutex> lock(g_list.m_mx);
    auto size = [&] { return bBinary ? g_list.m_vecDns.size() : g_list.m_vecText.size(); };
    for (;;) {
        size_t nBefore = size();
        // The limit runs from before the count request, so it covers the whole operation. It is
        // tested between waits, so the last wait can exceed it by up to 5 s.
        if (nBefore >= static_cast<size_t>(iCount) || c.NowMs() - t0 > dLimitMs)
            break;
        // The predicate looks for any change in size, so spurious wake-ups are ignored and the 5 s
        // start afresh with each arrival. A slow but steady list is therefore not cut off.
        g_list.m_cv.wait_for(lock, std::chrono::milliseconds(5000), [&] { return size() != nBefore; });
        if (size() == nBefore)
            break; // 5 s without a new entry: the list is incomplete
    }
    // For a list that stalled, this includes the 5 s spent waiting for a further entry.
    f.dMs = c.NowMs() - t0;
    f.nReceived = size();
    // Requires the exact number, so surplus or repeated entries make the list incomplete too.
    f.bComplete = f.nReceived == static_cast<size_t>(iCount);
    // Entry i is compared with row i, so order matters: one missing entry near the start shifts
    // the later ones and they are flagged as well.
    for (size_t i = 0; i < f.nReceived; ++i) {
        // The index is capped at the last row so that surplus entries do not read past the table;
        // they are reported as "beyond the table" instead.
        const Device& dev = c.Table()[std::min(i, c.Table().size() - 1)];
        std::string strDiff = i >= c.Table().size() ? std::string("beyond the table")
                              : bBinary             ? CheckDns(g_list.m_vecDns[i], dev)
                                                    : CheckTextEntry(g_list.m_vecText[i], dev);
        if (!strDiff.empty()) {
            ++f.nWrong;
            f.vecWrongIndex.push_back(static_cast<int>(i));
            if (f.vecWrongSamples.size() < 5)
                f.vecWrongSamples.push_back("entry " + std::to_string(i) + ": " + strDiff);
        }
    }
    return f;
}

// Wrong entries fail the case whatever bMustComplete says; the flag just decides whether missing
// entries do.
void ReportList(CCase& c, const std::string& strLabel, const ListFigures& f, bool bMustComplete) {
    c.Figure(strLabel + "_entries", static_cast<double>(f.nReceived));
    c.Figure(strLabel + "_complete", f.bComplete ? "yes" : "no");
    c.Figure(strLabel + "_wrong", f.nWrong);
    c.Figure(strLabel + "_ms", f.dMs);
    for (const std::string& s : f.vecWrongSamples)
        c.Log(strLabel + " wrong " + s);
    c.Expect(f.nWrong == 0, strLabel + ": " + std::to_string(f.nWrong) + " wrong entries");
    if (bMustComplete)
        c.Expect(f.bComplete, strLabel + ": incomplete, " + std::to_string(f.nReceived) + " of " +
                                  std::to_string(c.Devices()) + " entries");
}

// ---- Cases ----------------------------------------------------------------

// The server serves a table in which every device has one field changed:
// the checker must flag exactly the answers that carry that field, naming it.
void CaseSelfCheck(CCase& c) {
    int iTag = c.Logon("main");
    if (iTag < 0)
        return;
    // Which table fields each kind of answer shows. Altering another field must leave that answer
    // looking right, so this mapping decides whether a difference is a catch or a false alarm.
    auto fieldsOf = [](EKind e) -> std::vector<EField> {
        switch (e) {
        case EKind::BinQuery:
            return {EField::Name, EField::Address, EField::Info1, EField::Info2, EField::Info3, EField::Time};
        case EKind::TextQuery:
            return {EField::Query0, EField::Query1, EField::Query2};
        case EKind::Connect:
            return {EField::ConnectText, EField::ConnectNumber};
        default:
            return {};
        }
    };
    auto carries = [](const std::vector<EField>& vec, EField e) {
        return std::find(vec.begin(), vec.end(), e) != vec.end();
    };
    int nCaught = 0, nMissed = 0, nFalse = 0, nErrors = 0;
    // Relies on device i having field i % kAlterableFields altered, so three rounds test each
    // field on three devices. The table must hold at least 3 * kAlterableFields devices.
    for (int i = 0; i < 3 * kAlterableFields; ++i) {
        EField eAltered = static_cast<EField>(i % kAlterableFields);
        for (EKind e : {EKind::BinQuery, EKind::TextQuery, EKind::Connect}) {
            Outcome o = c.Request(iTag, e, i);
            // When the altered field shows in this answer, the checker must name exactly that
            // field. Naming it along with another one makes strDiff differ and counts as missed.
            bool bShould = carries(fieldsOf(e), eAltered);
            if (o.iResult != 0)
                ++nErrors;
            else if (bShould && o.eClass == EClass::Wrong && o.strDiff == FieldName(eAltered))
                ++nCaught;
            else if (bShould)
                ++nMissed, c.Log("missed: " + c.Describe(o));
            else if (o.eClass == EClass::Wrong)
                ++nFalse, c.Log("false alarm: " + c.Describe(o));
        }
    }
    // The binary list delivers the same NvsDnsInfo as the binary query, so it shows the same
    // fields.
    const std::vector<EField> binList = fieldsOf(EKind::BinQuery);
    const std::vector<EField> textList = {EField::List0, EField::List1, EField::List2,
                                          EField::List3, EField::List4, EField::List5};
    for (bool bBinary : {true, false}) {
        ListFigures f = RunList(c, iTag, bBinary, 60000);
        if (!f.bComplete)
            ++nErrors;
        // Turns the list of wrong positions into one flag per entry. For lists just the flag is
        // compared with the expectation, not the name of the field.
        std::vector<bool> flagged(f.nReceived, false);
        for (int i : f.vecWrongIndex)
            flagged[static_cast<size_t>(i)] = true;
        for (size_t i = 0; i < f.nReceived; ++i) {
            bool bShould = carries(bBinary ? binList : textList, static_cast<EField>(i % kAlterableFields));
            if (bShould && flagged[i])
                ++nCaught;
            else if (bShould)
                ++nMissed;
            else if (flagged[i])
                ++nFalse;
        }
    }
    c.Figure("selfcheck_caught", nCaught);
    c.Figure("selfcheck_missed", nMissed);
    c.Figure("selfcheck_false_alarms", nFalse);
    c.Figure("selfcheck_errors", nErrors);
    // Asking for at least one catch keeps a run in which nothing was compared from passing this
    // check.
    c.Expect(nCaught > 0 && nMissed == 0, "the checker missed " + std::to_string(nMissed) + " wrong answers");
    c.Expect(nFalse == 0, "the checker flagged " + std::to_string(nFalse) + " right answers");
    c.Expect(nErrors == 0, std::to_string(nErrors) + " requests or lists failed on a working link");
    Tavrin_LogoffServer(iTag);
}

// Every reply comes 6 s after its request (the server's --delay-ms): each
// request may time out, none may return another request's answer.
void CaseLate(CCase& c, const std::vector<EKind>& vecKinds) {
    // The first handle carries the long loop and is closed by the clean-up at the end; the second
    // exists to be logged off meanwhile.
    int iTag = c.Logon("main"), iTagB = c.Logon("second");
    if (iTag < 0 || iTagB < 0)
        return;
    {
        // Without a pause, a late reply meets the next request. Request 1, sent at 0 s, gives up
        // at 5 s; its reply comes at 6 s, while request 2 is waiting, provided the connection
        // stays up.
        CRequestLoop loop(c, iTag, vecKinds, 0, 9);
        c.SleepUntilMs(c.NowMs() + 12000);
        // 1500 ms is well inside the 6 s delay, so the requests on the second handle are still
        // waiting when it is logged off.
        CloseDuring(c, "logoff_in_flight", {iTagB}, false, vecKinds, 1500);
        // Allows nine calls at their full bound, 9 * 12000 ms = 108 s, before the loop is stopped.
        loop.WaitFor([](const std::vector<Outcome>&) { return false; }, c.NowMs() + 9 * kCallLimitMs);
        loop.Stop();
        c.Summarise("late", loop.Outcomes());
    }
    // Comes after the block, so the first loop is joined and judged before clean-up closes its
    // handle; its -2 results would otherwise mix into the "late" figures.
    CloseDuring(c, "cleanup_in_flight", {iTag}, true, vecKinds, 1500);
}

// The host-IP facade with every reply 6 s late: its queries may time out,
// none may hand back another device's address.
void CaseLateHostIP(CCase& c, const std::string& strServer, int iPort) {
    // First, so that its log-on (which refuses duplicates) is the only one.
    int rc = HostIPStartup(strServer.c_str(), static_cast<int16_t>(iPort));
    c.Expect(rc == 0, "HostIPStartup -> " + std::to_string(rc));
    // The facade has its own connection. This handle serves the clean-up test at the end, and
    // Request ignores it for HostIP.
    int iTag = c.Logon("main");
    if (iTag < 0)
        return;
    {
        CRequestLoop loop(c, iTag, {EKind::HostIP}, 0, 9);
        loop.WaitFor([](const std::vector<Outcome>&) { return false; }, c.NowMs() + 9 * kCallLimitMs);
        loop.Stop();
        c.Summarise("late", loop.Outcomes());
    }
    // The facade is shut down first, so the clean-up timed next deals with the ordinary handle's
    // requests.
    HostIPCleanup();
    CloseDuring(c, "cleanup_in_flight", {iTag}, true, kMixedKinds, 1500);
}

// 200 ms each way with 50 ms of jitter (wirefilter): lists of the whole
// table complete on both framings, requests are answered rightly.
void CaseDelayJitter(CCase& c) {
    // One handle serves the lists, the requests and the final clean-up; the other two are each
    // used up by a log-off.
    int iTag = c.Logon("main"), iTagB = c.Logon("second"), iTagC = c.Logon("third");
    if (iTag < 0 || iTagB < 0 || iTagC < 0)
        return;
    ReportList(c, "list_binary", RunList(c, iTag, true, 180000), true);
    ReportList(c, "list_text", RunList(c, iTag, false, 180000), true);
    std::vector<Outcome> vec;
    CDeviceCycle cycle(c.Devices(), 3);
    // Twenty calls are four rounds of the five mixed kinds.
    for (int i = 0; i < 20; ++i)
        vec.push_back(c.Request(iTag, kMixedKinds[static_cast<size_t>(i) % kMixedKinds.size()], cycle.Next()));
    c.Summarise("requests", vec);
    int nRight = static_cast<int>(
        std::count_if(vec.begin(), vec.end(), [](const Outcome& o) { return o.eClass == EClass::Right; }));
    // Needed beside Summarise, which accepts timeouts: at this delay replies are well within the
    // wait, so all 20 have to be right.
    c.Expect(nRight == 20, std::to_string(20 - nRight) + " of 20 requests failed at 200 ms delay");

    // Log-off while a list arrives (its callback runs on and off).
    {
        // Empties just the binary vector, since the list requested below is binary and the wait
        // looks at that vector alone.
        std::lock_guard<std::mutex> lock(g_list.m_mx);
        g_list.m_vecDns.clear();
    }
    int rc = Tavrin_GetList(iTagB, "", "", 0, OnDnsEntry, OnTextEntries, TAVRIN_PROTOCOL_BINARY);
    {
        std::unique_lock<std::mutex> lock(g_list.m_mx);
        // 500 entries show that the list is under way, so the log-off comes in the middle of it.
        // The block then releases the mutex before the log-off; holding it would stall a callback
        // that the log-off may have to wait for.
        g_list.m_cv.wait_for(lock, std::chrono::seconds(20), [] { return g_list.m_vecDns.size() >= 500; });
    }
    double t0 = c.NowMs();
    int rcOff = Tavrin_LogoffServer(iTagB);
    double dMs = c.NowMs() - t0;
    c.Figure("logoff_during_list_ms", dMs);
    c.Expect(rc == 0 && rcOff == 0,
             "list on the second handle -> " + std::to_string(rc) + ", log-off -> " + std::to_string(rcOff));
    c.Expect(dMs <= kCloseHardLimitMs, "log-off during a list took " + CCase::Fmt(dMs) + " ms (hard bound 10 s)");

    CloseDuring(c, "logoff_in_flight", {iTagC}, false, kMixedKinds, 1000);
    // With all traffic dropped no reply can arrive, so the requests of the following clean-up test
    // are still waiting when it is called.
    if (!c.Ctl("partition"))
        return;
    CloseDuring(c, "cleanup_in_flight", {iTag}, true, kMixedKinds, 1500);
}

// Random loss of iPercent % of the packets each way (nftables).
void CaseLoss(CCase& c, int iPercent) {
    int iTag = c.Logon("main"), iTagB = c.Logon("second");
    // The loss is switched on after both log-ons, and the short-circuit leaves it off when one of
    // them failed.
    if (iTag < 0 || iTagB < 0 || !c.Ctl("loss " + std::to_string(iPercent)))
        return;
    {
        // Runs without a call limit until Stop, beside the log-off of the other handle, which must
        // not disturb it.
        CRequestLoop loop(c, iTag, kMixedKinds, 50);
        c.SleepUntilMs(c.NowMs() + 10000);
        CloseDuring(c, "logoff_in_flight", {iTagB}, false, kMixedKinds, 1000);
        c.SleepUntilMs(c.NowMs() + 15000);
        loop.Stop();
        std::vector<Outcome> vec = loop.Outcomes();
        c.Summarise("loss", vec);
        int nRight = static_cast<int>(
            std::count_if(vec.begin(), vec.end(), [](const Outcome& o) { return o.eClass == EClass::Right; }));
        // Timeouts and lost connections are allowed under loss, but a run made up of nothing else
        // would show no service at all.
        c.Expect(nRight > 0, "no right answer at all under loss");
    }
    if (!c.Ctl("partition"))
        return;
    CloseDuring(c, "cleanup_in_flight", {iTag}, true, kMixedKinds, 1500);
}

// First right answer that ended after dFromMs; -1 when none.
double FirstRightAfter(const std::vector<Outcome>& vec, double dFromMs) {
    // The outcomes of one loop are stored in the order they ended, so the first match is the
    // earliest. It goes by the end time, so a request sent before the fault ended can be the first
    // right answer.
    for (const Outcome& o : vec)
        if (o.eClass == EClass::Right && o.dEndMs >= dFromMs)
            return o.dEndMs;
    return -1;
}

int RightAfter(const std::vector<Outcome>& vec, double dFromMs) {
    // Counts by the end time as well, so waiting for RightAfter to reach a number guarantees that
    // FirstRightAfter finds an answer.
    return static_cast<int>(std::count_if(
        vec.begin(), vec.end(), [&](const Outcome& o) { return o.eClass == EClass::Right && o.dEndMs >= dFromMs; }));
}

// All traffic dropped both ways for iSeconds, then let through again: no
// wrong answer, and the first right answer soon after the heal.
void CasePartition(CCase& c, int iSeconds) {
    int iTag = c.Logon("main"), iTagB = c.Logon("second");
    if (iTag < 0 || iTagB < 0)
        return;
    double dHeal = 0;
    {
        CRequestLoop loop(c, iTag, kMixedKinds, 200);
        // Counted from the start of the case, log-ons included. The loop has been working on a
        // sound link until then.
        c.SleepUntilMs(3000);
        if (!c.Ctl("partition"))
            return;
        // Read after the control command has returned, so the outage is at least as long as the
        // figure used for it.
        double dPart = c.NowMs();
        c.SleepUntilMs(dPart + 1000);
        CloseDuring(c, "logoff_in_flight", {iTagB}, false, kMixedKinds, 1500);
        // Measured from the start of the partition, so the log-off test above is part of the
        // outage. If that test overran, the sleep returns at once and the outage is longer than
        // iSeconds.
        c.SleepUntilMs(dPart + iSeconds * 1000.0);
        if (!c.Ctl("heal"))
            return;
        dHeal = c.NowMs();
        // Waits for five right answers, not one, so that replies still arriving after the heal can
        // also show up as wrong answers in the summary.
        loop.WaitFor([&](const std::vector<Outcome>& vec) { return RightAfter(vec, dHeal) >= 5; }, dHeal + 120000);
        loop.Stop();
        std::vector<Outcome> vec = loop.Outcomes();
        c.Summarise("partition", vec);
        double dFirst = FirstRightAfter(vec, dHeal);
        c.Figure("recovery_ms", dFirst < 0 ? std::string("none within 120 s") : CCase::Fmt(dFirst - dHeal));
        // Example: a first right answer that ends 3200 ms after the heal passes, while one at 7000
        // ms fails because the comparison is strict.
        c.Expect(dFirst >= 0 && dFirst - dHeal < kRecoveryTargetMs,
                 "first right answer after the heal: " +
                     (dFirst < 0 ? std::string("none within 120 s") : CCase::Fmt(dFirst - dHeal) + " ms") +
                     " (target under 7000 ms)");
    }
    if (!c.Ctl("partition"))
        return;
    CloseDuring(c, "cleanup_in_flight", {iTag}, true, kMixedKinds, 1500);
}

// The server host goes silent for good (everything dropped, no FIN, no RST).
void CaseVanish(CCase& c) {
    int iTag = c.Logon("main"), iTagB = c.Logon("second");
    if (iTag < 0 || iTagB < 0)
        return;
    {
        CRequestLoop loop(c, iTag, kMixedKinds, 200);
        c.SleepUntilMs(2000);
        if (!c.Ctl("partition"))
            return;
        double dGone = c.NowMs();
        // 8 s is longer than one reply wait, so the first requests have already timed out when the
        // log-off test begins.
        c.SleepUntilMs(dGone + 8000);
        CloseDuring(c, "logoff_in_flight", {iTagB}, false, kMixedKinds, 1500);
        c.SleepUntilMs(dGone + 30000);
        loop.Stop();
        // No recovery is expected here; what counts is that no call exceeds its bound and none
        // returns a wrong answer.
        c.Summarise("vanish", loop.Outcomes());
    }
    // The partition is still in force, so no further control action is needed before this test.
    CloseDuring(c, "cleanup_in_flight", {iTag}, true, kMixedKinds, 1500);
}

// The server process is killed (its host answers: FIN, then RST) and started
// again on the same port.
void CaseKillRestart(CCase& c) {
    int iTag = c.Logon("main"), iTagB = c.Logon("second");
    if (iTag < 0 || iTagB < 0)
        return;
    {
        CRequestLoop loop(c, iTag, kMixedKinds, 200);
        c.SleepUntilMs(2000);
        if (!c.Ctl("kill-server"))
            return;
        // Separates requests sent before the kill from later ones. One in flight during the kill
        // started earlier, so it is not taken for the first request after it.
        double dKill = c.NowMs();
        c.SleepUntilMs(dKill + 1000);
        CloseDuring(c, "logoff_server_dead", {iTagB}, false, kMixedKinds, 1500);
        c.SleepUntilMs(dKill + 4000);
        if (!c.Ctl("start-server"))
            return;
        double dStart = c.NowMs();
        loop.WaitFor([&](const std::vector<Outcome>& vec) { return RightAfter(vec, dStart) >= 5; }, dStart + 60000);
        loop.Stop();
        std::vector<Outcome> vec = loop.Outcomes();
        c.Summarise("kill", vec);
        // The first request sent after the kill: it must not wait out the 5 s.
        auto it = std::find_if(vec.begin(), vec.end(), [&](const Outcome& o) { return o.dStartMs >= dKill; });
        // If no request started after the kill there is nothing to judge and the check is skipped.
        if (it != vec.end()) {
            c.Figure("first_after_kill", std::to_string(it->iResult) + " in " + CCase::Fmt(it->Ms()) + " ms");
            c.Expect(it->iResult == TAVRIN_ERR_CONNECTION_LOST && it->Ms() <= 1000,
                     "first request after the server closed: " + std::to_string(it->iResult) + " in " +
                         CCase::Fmt(it->Ms()) + " ms (want 107 at once)");
        }
        // Stops adding once the text has reached 200 characters. The length is tested before a
        // code is added, so the last code is written whole.
        std::string strSeq;
        for (const Outcome& o : vec)
            if (o.dStartMs >= dKill && strSeq.size() < 200)
                strSeq += (strSeq.empty() ? "" : ",") + std::to_string(o.iResult);
        c.Figure("results_after_kill", strSeq);
        double dFirst = FirstRightAfter(vec, dStart);
        c.Figure("recovery_ms", dFirst < 0 ? std::string("none within 60 s") : CCase::Fmt(dFirst - dStart));
        c.Expect(dFirst >= 0 && dFirst - dStart < kRecoveryTargetMs,
                 "first right answer after the restart: " +
                     (dFirst < 0 ? std::string("none") : CCase::Fmt(dFirst - dStart) + " ms") +
                     " (target under 7000 ms)");
    }
    if (!c.Ctl("partition"))
        return;
    CloseDuring(c, "cleanup_in_flight", {iTag}, true, kMixedKinds, 1500);
}

// The server process stops for 8 s (SIGSTOP: its host still acknowledges
// the requests) and then answers everything it was sent at once (SIGCONT):
// the replies of requests that timed out arrive late, in a burst.
void CaseStall(CCase& c) {
    int iTag = c.Logon("main"), iTagB = c.Logon("second");
    if (iTag < 0 || iTagB < 0)
        return;
    {
        CRequestLoop loop(c, iTag, kMixedKinds, 200);
        c.SleepUntilMs(2000);
        if (!c.Ctl("stall-server"))
            return;
        double dStall = c.NowMs();
        c.SleepUntilMs(dStall + 1000);
        CloseDuring(c, "logoff_in_flight", {iTagB}, false, kMixedKinds, 1500);
        // 8 s exceeds the 5 s reply wait, so requests have timed out by the time the server
        // resumes and sends their replies.
        c.SleepUntilMs(dStall + 8000);
        if (!c.Ctl("resume-server"))
            return;
        double dResume = c.NowMs();
        // Ten right answers are two rounds of the five mixed kinds when none fails, so both
        // framings are asked again after the burst of late replies.
        loop.WaitFor([&](const std::vector<Outcome>& vec) { return RightAfter(vec, dResume) >= 10; }, dResume + 60000);
        loop.Stop();
        std::vector<Outcome> vec = loop.Outcomes();
        c.Summarise("stall", vec);
        double dFirst = FirstRightAfter(vec, dResume);
        c.Figure("recovery_ms", dFirst < 0 ? std::string("none within 60 s") : CCase::Fmt(dFirst - dResume));
        c.Expect(dFirst >= 0 && dFirst - dResume < kRecoveryTargetMs,
                 "first right answer after the server resumed: " +
                     (dFirst < 0 ? std::string("none") : CCase::Fmt(dFirst - dResume) + " ms") +
                     " (target under 7000 ms)");
    }
    if (!c.Ctl("partition"))
        return;
    CloseDuring(c, "cleanup_in_flight", {iTag}, true, kMixedKinds, 1500);
}

// SYNs to the server's port are dropped: a log-on ends at the 6 s check; a
// clean-up cuts one short; a log-off during a reconnect returns at once.
void CaseSynDrop(CCase& c) {
    // Applied before any log-on, so that the first connection attempt already meets silence.
    if (!c.Ctl("drop-syn"))
        return;
    int iWhy = 0;
    double t0 = c.NowMs();
    int iTag = c.RawLogon(&iWhy);
    double dMs = c.NowMs() - t0;
    c.Figure("logon_ms", dMs);
    c.Figure("logon_result", std::to_string(iTag) + " (last log-on error " + std::to_string(iWhy) + ")");
    c.Expect(iTag == -1 && iWhy == TAVRIN_LOGON_NO_ANSWER,
             "log-on to a silent address -> " + std::to_string(iTag) + ", last log-on error " + std::to_string(iWhy));
    c.Expect(dMs <= kLogonLimitMs, "log-on to a silent address took " + CCase::Fmt(dMs) + " ms (bound ~6 s)");

    // Clean-up while a log-on waits.
    {
        // Written by the thread and read after the join. -1 marks a log-on that has not returned.
        std::atomic<double> dEnd{-1};
        int iWhyThread = 0, iTagThread = 0;
        std::thread t([&] {
            iTagThread = c.RawLogon(&iWhyThread);
            dEnd = c.NowMs();
        });
        // Places the clean-up inside the log-on's 6 s wait, so there is a waiting log-on to cut
        // short.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        double tc0 = c.NowMs();
        Tavrin_Cleanup();
        double tc1 = c.NowMs();
        // The thread's plain int results may be read after this, because the join orders its
        // writes before the checks below.
        t.join();
        c.Figure("cleanup_during_logon_ms", tc1 - tc0);
        c.Figure("logon_after_cleanup_ms", dEnd - tc0);
        c.Figure("logon_cut_result",
                 std::to_string(iTagThread) + " (last log-on error " + std::to_string(iWhyThread) + ")");
        c.Expect(tc1 - tc0 <= kCloseLimitMs, "clean-up during a log-on took " + CCase::Fmt(tc1 - tc0) + " ms");
        c.Expect(dEnd - tc0 <= kWakeLimitMs,
                 "the log-on returned " + CCase::Fmt(dEnd - tc0) + " ms after the clean-up began");
        c.Expect(iTagThread == -1 && iWhyThread == TAVRIN_LOGON_CANCELLED,
                 "log-on cut short by clean-up -> " + std::to_string(iTagThread) + ", last log-on error " +
                     std::to_string(iWhyThread));
    }

    // Log-off while requests reconnect to a server that closed and now drops SYNs.
    if (!c.Ctl("heal"))
        return;
    // Follows a clean-up without a new Tavrin_Startup, so this step needs the library to accept a
    // log-on in that state.
    int iTagMain = c.Logon("main");
    if (iTagMain < 0)
        return;
    // Shows that the handle works before the next fault is set, so a failure afterwards can be put
    // down to the fault. The table must have at least 43 rows.
    Outcome o = c.Request(iTagMain, EKind::BinQuery, 42);
    c.Expect(o.eClass == EClass::Right, "request on a working link: " + c.Describe(o));
    // SYNs are dropped before the server is killed, so a reconnect meets silence and keeps waiting
    // rather than being refused at once.
    if (!c.Ctl("drop-syn") || !c.Ctl("kill-server"))
        return;
    // 7 s: past a first 5 s wait, so that a reconnect is under way.
    CloseDuring(c, "logoff_during_reconnect", {iTagMain}, false, kMixedKinds, 7000);
}

// The server stops reading (SIGSTOP: its host still accepts the bytes until
// the receive window is full), so list requests, which wait for no reply,
// fill the window until a send blocks. A log-off, and a clean-up, while a
// send is blocked: both return within 100 ms, and the stuck request returns
// -2 at once.
void CloseDuringBlockedSend(CCase& c, const std::string& strLabel, int iTag, bool bCleanup) {
    // One thread sends list requests while this one watches how long the current call has lasted.
    // dStart is the start of the latest call; dEnd stays -1 unless a call returns an error.
    std::atomic<double> dStart{-1}, dEnd{-1};
    // 1 means the sender is still running and 0 that it ended without an error; otherwise it holds
    // the library's result for the failed request.
    std::atomic<int> iResult{1};
    std::atomic<bool> bStop{false};
    std::thread sender([&] {
        // The bound ends the thread even if the window never fills, and bStop ends it when the
        // watcher gives up.
        for (int i = 0; i < 2000000 && !bStop.load(); ++i) {
            dStart = c.NowMs();
            const int r = Tavrin_GetList(iTag, "", "", 0, &OnDnsEntry, nullptr, TAVRIN_PROTOCOL_BINARY);
            if (r != 0) {
                dEnd = c.NowMs();
                iResult = r;
                return;
            }
        }
        iResult = 0;
    });
    // Blocked: the same request has been in flight for 300 ms.
    const double dLimit = c.NowMs() + 60000;
    bool bBlocked = false;
    while (!bBlocked && c.NowMs() < dLimit && iResult.load() == 1) {
        const double d = dStart.load();
        // Reads dStart again after the time check. If it changed, the sender has moved on to a new
        // request and the 300 ms do not belong to one call.
        bBlocked = d >= 0 && c.NowMs() - d >= 300 && dStart.load() == d;
        if (!bBlocked)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Counted from the start of the case, so it includes the log-ons and whatever ran before.
    c.Figure(strLabel + "_blocked_after_ms", c.NowMs());
    // Without a blocked send the close would prove nothing. The sender still has to be joined
    // before returning, since destroying a joinable std::thread terminates the process.
    if (!bBlocked) {
        bStop = true;
        sender.join();
        c.Fail(strLabel + ": no send blocked (result " + std::to_string(iResult.load()) + ")");
        return;
    }
    const double t0 = c.NowMs();
    const int r = bCleanup ? Tavrin_Cleanup() : Tavrin_LogoffServer(iTag);
    const double t1 = c.NowMs();
    // Has no time limit: it relies on the close waking the blocked request, which ends the thread
    // with that result.
    sender.join();
    c.Log(strLabel + (bCleanup ? ": clean-up" : ": log-off") + " -> " + std::to_string(r) + " in " +
          CCase::Fmt(t1 - t0) + " ms; the blocked request -> " + std::to_string(iResult.load()) + " after " +
          CCase::Fmt(dEnd.load() - t0) + " ms");
    c.Figure(strLabel + "_close_ms", t1 - t0);
    c.Figure(strLabel + "_stuck_request_ms", dEnd.load() - t0);
    c.Expect(t1 - t0 <= kCloseLimitMs,
             strLabel + ": the close took " + CCase::Fmt(t1 - t0) + " ms (bound ~100 ms) while a send was blocked");
    // The stuck request is held to the 100 ms bound, not to the 500 ms one that CloseDuring
    // applies to waiting requests.
    c.Expect(iResult.load() == TAVRIN_ERR_NO_HANDLE && dEnd.load() - t0 <= kCloseLimitMs,
             strLabel + ": the blocked request -> " + std::to_string(iResult.load()) + " after " +
                 CCase::Fmt(dEnd.load() - t0) + " ms (expected -2 at once)");
}

// Uses two handles because the log-off uses up the first; the clean-up test then needs another
// open one whose send can block. The server stays stopped through both tests.
void CaseNeverRead(CCase& c) {
    int iTag = c.Logon("main"), iTagB = c.Logon("second");
    if (iTag < 0 || iTagB < 0)
        return;
    if (!c.Ctl("stall-server"))
        return;
    CloseDuringBlockedSend(c, "logoff_blocked_send", iTag, false);
    CloseDuringBlockedSend(c, "cleanup_blocked_send", iTagB, true);
    // Sets the server running again, so it is not left stopped when the case ends.
    c.Ctl("resume-server");
}

int Usage() {
    std::fprintf(stderr, "usage: netfault_client table N FILE [--altered]\n"
                         "       netfault_client run CASE --server ADDR --port N --ctl COMMAND [--devices N]\n"
                         "cases: selfcheck late-binary late-text late-mixed late-hostip delay-jitter loss-5 loss-20\n"
                         "       partition-10 partition-60 vanish kill-restart stall syn-drop never-read\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    try {
        std::vector<std::string> args(argv + 1, argv + argc);
        if (args.size() >= 3 && args[0] == "table") {
            // Recognised as the fourth argument alone, after the count and the file name.
            bool bAltered = args.size() >= 4 && args[3] == "--altered";
            std::string strError;
            if (!WriteTableCsv(MakeTable(std::atoi(args[1].c_str()), bAltered), args[2], &strError)) {
                std::fprintf(stderr, "netfault_client: %s\n", strError.c_str());
                return 1;
            }
            return 0;
        }
        if (args.size() < 2 || args[0] != "run")
            return Usage();
        std::string strCase = args[1], strServer, strCtl;
        int iPort = 0, nDevices = 10000;
        // Options come as name and value pairs, hence the step of two. An unknown name ends in the
        // usage text.
        for (size_t i = 2; i + 1 < args.size(); i += 2) {
            if (args[i] == "--server")
                strServer = args[i + 1];
            else if (args[i] == "--port")
                iPort = std::atoi(args[i + 1].c_str());
            else if (args[i] == "--ctl")
                strCtl = args[i + 1];
            else if (args[i] == "--devices")
                nDevices = std::atoi(args[i + 1].c_str());
            else
                return Usage();
        }
        // atoi gives 0 for text that is no number, so such a port or device count is refused here.
        // CDeviceCycle depends on a device count above zero.
        if (strServer.empty() || iPort <= 0 || strCtl.empty() || nDevices <= 0)
            return Usage();
        // Looked up before the library is started, so an unknown case name exits with 2 and leaves
        // nothing to clean up. The late-hostip entry refers to the locals above, which outlive the
        // map.
        const std::map<std::string, std::function<void(CCase&)>> kCases = {
            {"selfcheck", CaseSelfCheck},
            {"late-binary", [](CCase& c) { CaseLate(c, kBinaryKinds); }},
            {"late-text", [](CCase& c) { CaseLate(c, kTextKinds); }},
            {"late-mixed", [](CCase& c) { CaseLate(c, kMixedKinds); }},
            {"late-hostip", [&](CCase& c) { CaseLateHostIP(c, strServer, iPort); }},
            {"delay-jitter", CaseDelayJitter},
            {"loss-5", [](CCase& c) { CaseLoss(c, 5); }},
            {"loss-20", [](CCase& c) { CaseLoss(c, 20); }},
            {"partition-10", [](CCase& c) { CasePartition(c, 10); }},
            {"partition-60", [](CCase& c) { CasePartition(c, 60); }},
            {"vanish", CaseVanish},
            {"kill-restart", CaseKillRestart},
            {"stall", CaseStall},
            {"syn-drop", CaseSynDrop},
            {"never-read", CaseNeverRead},
        };
        auto it = kCases.find(strCase);
        if (it == kCases.end())
            return Usage();
        if (Tavrin_Startup() != 0) {
            std::printf("RESULT %s FAIL: Tavrin_Startup failed\n", strCase.c_str());
            return 1;
        }
        // The case clock starts inside this constructor, so library start-up is not part of any
        // case time.
        CCase c(strCase, strServer, iPort, strCtl, nDevices);
        it->second(c);
        // Runs after every case, including those that returned early with open handles and those
        // that already cleaned up, so a repeated clean-up must be accepted. It precedes Finish so
        // that the verdict stays the last line.
        Tavrin_Cleanup();
        return c.Finish();
    } catch (const std::exception& e) {
        // Prints "?" because the case name is local to the try block and may not have been read
        // yet. The line still has the RESULT form, so the harness finds a verdict.
        std::printf("RESULT ? FAIL: exception %s\n", e.what());
        return 1;
    }
}

// Requests over loopback against the reference directory server, started in
// this process on 127.0.0.1: the library (through its exports, one
// connection) against a raw-socket client that sends the same request bytes
// to the same server and reads the same reply bytes. The iteration time is
// the library's; the counter baseline_s is the raw client's.
#include "network_bench.h"

#include "bench_support.h"
#include "dirserver.h"
#include "dirserver_codec.h"
#include "tavrin/tavrin.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace tavrin::bench {

namespace {

constexpr int kDeadlineMs = 10000; // one list must arrive within this
// A large read size lets the raw client fetch a list in few system calls, which makes it the
// faster of the two list baselines to compare against.
constexpr std::size_t kRawReadSize = 64 * 1024;
// Gives the size of the whole binary answer without parsing it: 10000 records of 252 bytes are
// 2,520,000 bytes.
constexpr std::size_t kDeviceRecordSize = 252;

// ---- List callbacks -----------------------------------------------------------

// Timed runs: count entries; the callback that completes the list stamps the time.
std::atomic<long long> g_nListEntries{0};
std::atomic<long long> g_nListCalls{0};
std::atomic<bool> g_bListDone{false};
// Steady-clock nanoseconds since that clock's epoch, the same base WaitListDone converts its start
// time to. Valid once g_bListDone is seen as true.
std::atomic<long long> g_llDoneNs{0};

void MarkIfDone(long long nEntries) {
    // The flag test keeps the first stamp: entries beyond the expected number must not move the
    // completion time.
    if (nEntries >= kListDevices && !g_bListDone.load(std::memory_order_relaxed)) {
        g_llDoneNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(),
                         std::memory_order_relaxed);
        // The release store comes after the stamp and pairs with the acquire load in WaitListDone,
        // so a waiter that sees the flag also sees the time.
        g_bListDone.store(true, std::memory_order_release);
    }
}

void TAVRIN_CALL TimedDnsEntry(std::int32_t /*iCount*/, NvsDnsInfo* /*pEntry*/) {
    g_nListCalls.fetch_add(1, std::memory_order_relaxed);
    // fetch_add returns the value before the addition, so one is added to get the count including
    // this entry.
    MarkIfDone(g_nListEntries.fetch_add(1, std::memory_order_relaxed) + 1);
}

void TAVRIN_CALL TimedTextEntries(std::int32_t iCount, NvsTextEntry* /*pEntries*/) {
    g_nListCalls.fetch_add(1, std::memory_order_relaxed);
    // A text callback can bring several entries and advances the count by iCount: 9992 before it
    // and 8 in it make 10000 and complete the list.
    MarkIfDone(g_nListEntries.fetch_add(iCount, std::memory_order_relaxed) + iCount);
}

// The check before timing: every entry arrives, in order, with its content.
std::atomic<long long> g_nCheckFaults{0};

// Builds the text a generated device must carry: "GEN-%06d" with 7 gives "GEN-000007". The cast is
// needed because the formats take an int.
std::string Expected(const char* pszFormat, long long n) {
    char sz[32];
    std::snprintf(sz, sizeof sz, pszFormat, static_cast<int>(n));
    return sz;
}

void TAVRIN_CALL CheckedDnsEntry(std::int32_t iCount, NvsDnsInfo* pEntry) {
    // The count so far is the index of this entry, provided it is read before TimedDnsEntry raises
    // it. An entry out of order therefore shows up as a wrong text.
    const long long k = g_nListEntries.load(std::memory_order_relaxed);
    // The binary callback is expected to get the size of the whole list as iCount, unlike the text
    // callback, where it is the number of entries passed. The null test must stand before the
    // member accesses.
    if (iCount != kListDevices || pEntry == nullptr || Expected("GEN-%06d", k) != pEntry->szId ||
        Expected("gen-%05d", k) != pEntry->szName)
        g_nCheckFaults.fetch_add(1);
    TimedDnsEntry(iCount, pEntry);
}

void TAVRIN_CALL CheckedTextEntries(std::int32_t iCount, NvsTextEntry* pEntries) {
    long long k = g_nListEntries.load(std::memory_order_relaxed);
    if (iCount < 1 || iCount > kEntriesPerTextFrame || pEntries == nullptr) {
        g_nCheckFaults.fetch_add(1);
    } else {
        for (int i = 0; i < iCount; ++i, ++k)
            if (Expected("GEN-%06d", k) != pEntries[i].szItem0 || Expected("gen-%05d", k) != pEntries[i].szItem1)
                g_nCheckFaults.fetch_add(1);
    }
    // Counting goes on after a fault as well, so the list still completes and Check reports wrong
    // entries instead of a time-out.
    TimedTextEntries(iCount, pEntries);
}

// Must run before each list request and after the previous list has fully arrived; otherwise old
// entries would count towards the new list, or its flag would end the wait at once.
void ResetList() {
    g_nListEntries.store(0);
    g_nListCalls.store(0);
    g_bListDone.store(false);
    g_llDoneNs.store(0);
}

// Waits for the last entry; its arrival time, or a negative value on time-out.
double WaitListDone(Clock::time_point t0) {
    const Clock::time_point tDeadline = t0 + std::chrono::milliseconds(kDeadlineMs);
    while (!g_bListDone.load(std::memory_order_acquire)) {
        if (Clock::now() > tDeadline)
            return -1;
        // Polling does not blur the result, since the end time is stamped in the callback and not
        // when this loop wakes up.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    const long long llT0 = std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count();
    // Nanoseconds become seconds: a stamp 2,500,000 ns after t0 gives 0.0025.
    return static_cast<double>(g_llDoneNs.load() - llT0) * 1e-9;
}

// ---- The peers ------------------------------------------------------------------

class CNetEnv {
public:
    // The server, the library's connection and the raw client live here together and are shared by
    // all network benchmarks, so a list or count is always requested from the same server over
    // connections already open.
    bool m_bOk = false;
    std::string m_strError;
    std::unique_ptr<dirserver::CDirServer> m_pServer;
    std::int32_t m_iTag = -1;
    CRawClient m_Raw;
    // Each text frame takes the next number through NextFrame; after 65535 it goes on with 0.
    std::uint16_t m_wRawSeq = 0;
    // Stays 0 until Check has read the list once. RawList needs it because it counts bytes and
    // does not parse units.
    std::size_t m_cbTextList = 0; // bytes of the whole NVSLIST answer
    // Records are sent unchanged each time and are built once; of the text commands only the body
    // is kept, as the frame around it carries a new sequence number.
    std::string m_strCountRecord, m_strListRecord, m_strCountBody, m_strListBody;

    // Each step relies on the one before: the clients need the server's port, and Check needs both
    // clients and the request bytes. The first failure ends the start and leaves its reason in
    // m_strError; what was already started remains until Stop.
    bool Start() {
        if (Tavrin_Startup() != 0)
            return Fail("Tavrin_Startup failed");
        dirserver::ServerOptions options;
        options.strListen = kLoopback;
        options.wPort = 0;
        m_pServer = std::make_unique<dirserver::CDirServer>(dirserver::GenerateDeviceTable(kListDevices), options);
        std::string strError;
        if (!m_pServer->Start(&strError))
            return Fail("directory server: " + strError);
        m_iTag = Tavrin_LogonServer(kLoopback, m_pServer->Port(), 1);
        if (m_iTag < 0)
            return Fail("Tavrin_LogonServer failed");
        if (!m_Raw.Connect(m_pServer->Port()))
            return Fail("raw client: connect failed");
        m_strCountRecord = BuildCountRecord();
        m_strListRecord = BuildListRecord(0);
        m_strCountBody = CountCommandBody();
        m_strListBody = ListCommandBody();
        return Check();
    }

    void Stop() {
        // Both clients go before the server they are connected to. The server pointer is still
        // null when Start failed before creating it.
        m_Raw.Close();
        Tavrin_Cleanup();
        if (m_pServer)
            m_pServer->Stop();
        m_pServer.reset();
    }

    std::string NextFrame(const std::string& strBody) { return BuildTextCommandFrame(strBody, m_wRawSeq++); }

private:
    bool Fail(const std::string& str) {
        m_strError = str;
        return false;
    }

    // Both clients get the answers the benchmarks rely on, before any timing.
    bool Check() {
        for (int iProtocol : {TAVRIN_PROTOCOL_TEXT, TAVRIN_PROTOCOL_BINARY}) {
            std::int32_t iCount = -1;
            if (Tavrin_GetCount(m_iTag, kClient1, kClient2, &iCount, iProtocol) != 0 || iCount != kListDevices)
                return Fail("Tavrin_GetCount does not give the device count");
        }
        for (bool bBinary : {true, false}) {
            // The checked callbacks use the entry count as an index, so each list has to start
            // from zero.
            ResetList();
            g_nCheckFaults.store(0);
            const Clock::time_point t0 = Clock::now();
            const std::int32_t r = bBinary ? Tavrin_GetList(m_iTag, kClient1, kClient2, 0, &CheckedDnsEntry, nullptr,
                                                            TAVRIN_PROTOCOL_BINARY)
                                           : Tavrin_GetList(m_iTag, kClient1, kClient2, 0, nullptr,
                                                            &CheckedTextEntries, TAVRIN_PROTOCOL_TEXT);
            if (r != 0 || WaitListDone(t0) < 0)
                return Fail("Tavrin_GetList: the list did not arrive");
            // Anything behind the last entry would show up here.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // WaitListDone returns as soon as 10000 entries are in; the exact comparison after the
            // pause also catches surplus ones.
            if (g_nCheckFaults.load() != 0 || g_nListEntries.load() != kListDevices)
                return Fail("Tavrin_GetList: wrong or missing entries");
        }
        // The raw client reads the text list unit by unit once, to learn its size.
        if (!m_Raw.SendBytes(NextFrame(m_strListBody)))
            return Fail("raw client: send failed");
        long long nEntries = 0;
        std::string strUnit;
        while (nEntries < kListDevices) {
            // The command text begins behind 20 header bytes; a shorter unit would make the
            // compare below throw.
            if (!m_Raw.RecvUnit(&strUnit) || strUnit.size() < 20)
                return Fail("raw client: the text list did not arrive");
            const std::string strHead = "REGISTER\tNVSLIST\t";
            if (strUnit.compare(20, strHead.size(), strHead) != 0)
                return Fail("raw client: a unit of the text list is not an NVSLIST reply");
            // The entry count follows the 17 characters of the head, at offset 37, and atoi stops
            // at the first character that is no digit.
            nEntries += std::atoi(strUnit.c_str() + 20 + strHead.size());
            // Whole units are added up, headers included, because that is what RecvCount has to
            // take off the socket later.
            m_cbTextList += strUnit.size();
        }
        // The loop also ends when the last unit overshoots, so the total is compared once more for
        // equality.
        if (nEntries != kListDevices)
            return Fail("raw client: the text list has the wrong number of entries");
        return true;
    }
};

CNetEnv* g_pEnv = nullptr;

CNetEnv* Env(benchmark::State& state) {
    // The start is tried once per process. After a failure every network benchmark reports the
    // same stored error instead of trying again. The flag is never cleared, so Env must not be
    // called after StopNetworkPeers has set g_pEnv to null.
    static bool s_bTried = false;
    if (!s_bTried) {
        s_bTried = true;
        g_pEnv = new CNetEnv;
        g_pEnv->m_bOk = g_pEnv->Start();
    }
    if (!g_pEnv->m_bOk) {
        // The benchmark is marked as failed here; a caller that gets null has only to return.
        state.SkipWithError(g_pEnv->m_strError.c_str());
        return nullptr;
    }
    return g_pEnv;
}

// Reads four bytes at nOffset without a range check, so the caller tests the unit's size first, as
// RawCount does.
std::uint32_t RecordField(const std::string& strUnit, std::size_t nOffset) {
    return dirserver::codec::ReadU32(reinterpret_cast<const std::uint8_t*>(strUnit.data()) + nOffset);
}

// ---- Round trips ------------------------------------------------------------------
//
// One iteration is one request through the library (timed as the iteration)
// and one through the raw client (the counter baseline_s), in alternating
// order.

bool LibraryCount(CNetEnv& env, std::int32_t iProtocol) {
    std::int32_t iCount = -1;
    return Tavrin_GetCount(env.m_iTag, kClient1, kClient2, &iCount, iProtocol) == 0 && iCount == kListDevices;
}

bool RawCount(CNetEnv& env, std::int32_t iProtocol, std::string& strUnit) {
    static const std::string s_strAnswer = "REGISTER\tNVSNUM\t" + std::to_string(kListDevices) + "\n\n\n";
    // The order of the conditions matters: the size is tested before the fields are read, and the
    // answer is checked for command and value, so a wrong reply never passes as a fast one.
    if (iProtocol == TAVRIN_PROTOCOL_BINARY)
        return env.m_Raw.SendBytes(env.m_strCountRecord) && env.m_Raw.RecvUnit(&strUnit) &&
               strUnit.size() == dirserver::codec::kRecordFixedSize &&
               RecordField(strUnit, 8) == dirserver::codec::kCmdCount &&
               RecordField(strUnit, 12) == static_cast<std::uint32_t>(kListDevices);
    // The sequence number sits in the header, so only the text from byte 20 to the end is
    // compared, including the three closing newlines.
    return env.m_Raw.SendBytes(env.NextFrame(env.m_strCountBody)) && env.m_Raw.RecvUnit(&strUnit) &&
           strUnit.size() > 20 && strUnit.compare(20, std::string::npos, s_strAnswer) == 0;
}

void RoundTrip(benchmark::State& state, std::int32_t iProtocol) {
    CNetEnv* pEnv = Env(state);
    if (pEnv == nullptr)
        return;
    std::string strUnit;
    double dBaseline = 0;
    bool bLibraryFirst = true;
    for (auto _ : state) {
        double dLibrary = 0, dRaw = 0;
        bool bOk = true;
        for (int iTurn = 0; iTurn < 2 && bOk; ++iTurn) {
            // With bLibraryFirst true, turn 0 is the library and turn 1 the raw client; with false
            // it is the other way round. Swapping after each iteration keeps a drift or a warm
            // cache from favouring one side.
            const bool bLibrary = (iTurn == 0) == bLibraryFirst;
            const Clock::time_point t0 = Clock::now();
            bOk = bLibrary ? LibraryCount(*pEnv, iProtocol) : RawCount(*pEnv, iProtocol, strUnit);
            (bLibrary ? dLibrary : dRaw) = SecondsSince(t0);
        }
        if (!bOk) {
            state.SkipWithError("a count request got no (right) answer");
            break;
        }
        // The benchmarks are registered with manual time, so only this value counts as iteration
        // time and the raw client's share stays out of it.
        state.SetIterationTime(dLibrary);
        dBaseline += dRaw;
        bLibraryFirst = !bLibraryFirst;
    }
    // kAvgIterations divides the sum by the iterations, giving seconds per request. The reporter
    // in bench_main.cpp looks the counter up by this name.
    state.counters["baseline_s"] = benchmark::Counter(dBaseline, benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_RoundTripText(benchmark::State& state) {
    RoundTrip(state, TAVRIN_PROTOCOL_TEXT);
}

void BM_RoundTripBinary(benchmark::State& state) {
    RoundTrip(state, TAVRIN_PROTOCOL_BINARY);
}

// ---- Lists of 10,000 devices ----------------------------------------------------------
//
// One iteration: the list through the library (from Tavrin_GetList to the
// last callback; the iteration time), through the raw client reading up to
// 64 KiB at a time (baseline_s), and through the raw client reading at most
// 1460 bytes at a time, as the library's receive thread does (raw1460_s).

double LibraryList(CNetEnv& env, bool bBinary) {
    ResetList();
    const Clock::time_point t0 = Clock::now();
    const std::int32_t r =
        bBinary ? Tavrin_GetList(env.m_iTag, kClient1, kClient2, 0, &TimedDnsEntry, nullptr, TAVRIN_PROTOCOL_BINARY)
                : Tavrin_GetList(env.m_iTag, kClient1, kClient2, 0, nullptr, &TimedTextEntries, TAVRIN_PROTOCOL_TEXT);
    // A result of 0 does not mean the list is complete, since the entries come through the
    // callbacks; the wait supplies the time up to the last one.
    return r == 0 ? WaitListDone(t0) : -1;
}

double RawList(CNetEnv& env, bool bBinary, std::size_t cbRead) {
    // The reply is not parsed, so its exact size must be known: too small a total would leave
    // bytes for the next request, too large a one would run into the receive time-out.
    const std::size_t cbTotal = bBinary ? kListDevices * kDeviceRecordSize : env.m_cbTextList;
    const Clock::time_point t0 = Clock::now();
    if (!env.m_Raw.SendBytes(bBinary ? env.m_strListRecord : env.NextFrame(env.m_strListBody)) ||
        !env.m_Raw.RecvCount(cbTotal, cbRead))
        return -1;
    return SecondsSince(t0);
}

void List(benchmark::State& state, bool bBinary) {
    CNetEnv* pEnv = Env(state);
    if (pEnv == nullptr)
        return;
    double dBaseline = 0, dRaw1460 = 0;
    int iRotation = 0;
    for (auto _ : state) {
        double adTimes[3] = {0, 0, 0}; // library, raw, raw in 1460-byte reads
        bool bOk = true;
        for (int iTurn = 0; iTurn < 3 && bOk; ++iTurn) {
            // The starting point moves on by one per iteration: the orders are 0 1 2, then 1 2 0,
            // then 2 0 1, so each way takes every position equally often over three iterations.
            const int iWhich = (iTurn + iRotation) % 3;
            adTimes[iWhich] = iWhich == 0   ? LibraryList(*pEnv, bBinary)
                              : iWhich == 1 ? RawList(*pEnv, bBinary, kRawReadSize)
                                            : RawList(*pEnv, bBinary, kChunk);
            // Both list functions return a negative time on failure, which ends the turns before a
            // broken connection is used again.
            bOk = adTimes[iWhich] >= 0;
        }
        if (!bOk) {
            state.SkipWithError("the list did not arrive");
            break;
        }
        state.SetIterationTime(adTimes[0]);
        dBaseline += adTimes[1];
        dRaw1460 += adTimes[2];
        iRotation = (iRotation + 1) % 3;
    }
    state.counters["baseline_s"] = benchmark::Counter(dBaseline, benchmark::Counter::kAvgIterations);
    state.counters["raw1460_s"] = benchmark::Counter(dRaw1460, benchmark::Counter::kAvgIterations);
}

void BM_ListBinary(benchmark::State& state) {
    List(state, true);
}
void BM_ListText(benchmark::State& state) {
    List(state, false);
}

// Seconds of iteration time, thus of library time only; a run takes longer by the baselines
// measured in between.
constexpr double kMinTimeRoundTrip = 0.3;
constexpr double kMinTimeList = 0.3;

} // namespace

// The function names are the keys by which the figure table in bench_main.cpp finds the samples,
// so a rename must be made in both places. The unit affects the console table only.
BENCHMARK(BM_RoundTripText)->MinTime(kMinTimeRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTripBinary)->MinTime(kMinTimeRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListBinary)->MinTime(kMinTimeList)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListText)->MinTime(kMinTimeList)->UseManualTime()->Unit(benchmark::kMillisecond);

// To be called after the last benchmark has run. It does nothing when no network benchmark was
// started, and also cleans up after a start that failed halfway.
void StopNetworkPeers() {
    if (g_pEnv != nullptr) {
        g_pEnv->Stop();
        delete g_pEnv;
        g_pEnv = nullptr;
    }
}

} // namespace tavrin::bench

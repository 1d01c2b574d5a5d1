// What a request and a log-on cost against what the protocol needs at least,
// against a directory server in another process on 127.0.0.1.
//
// Usage: tavrin_bench_cost --port N [--rounds N] [--seconds S]
//            [--logon-target R] [--saturation-target R]
//        tavrin_bench_cost --port N --calls KIND --count N
//
// Timed (the first form), library and baseline alternately, round by round
// (the order alternates too):
//   logon_vs_connect:   Tavrin_LogonServer against a plain blocking connect
//                       (socket and connect), us per log-on, ratio connect /
//                       log-on (target R, default 0.5)
//   logoff_vs_close:    Tavrin_LogoffServer against closing such a socket,
//                       us per log-off, ratio close / log-off (reported)
//   saturation_4_handles: four threads, each with a connection of its own,
//                       count requests back to back for S seconds (default
//                       0.3) against four raw clients doing the same; library
//                       requests per second, ratio library / raw (target R,
//                       default 0.95)
// The details (medians, ranges over the rounds) go to standard error.
//
// Counted (the second form, run under strace -f -c by run.sh, which takes
// the difference of two counts so that start-up and clean-up drop out):
//   requests  N count requests on one connection (text and binary in turn),
//             with a getsockopt on descriptor -1 before every 100 and at the end
//   raw       N count requests of the raw client
//   logon     N log-on/log-off cycles
//   connect   N plain connect/close cycles
// Exit status: 0 measured, 1 could not run, 2 misuse.
#include "bench_args.h"
#include "bench_support.h"
#include "dirserver_codec.h"
#include "server_net.h"
#include "tavrin/tavrin.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tavrin::bench;
namespace codec = tavrin::dirserver::codec;
namespace platform = tavrin::platform;

constexpr int kThreads = 4;
constexpr int kCyclesPerRound = 40;

std::uint16_t g_wPort = 0;
std::int32_t g_iDevices = -1;

double Median(std::vector<double> vec) {
    if (vec.empty())
        return 0;
    std::sort(vec.begin(), vec.end());
    const std::size_t n = vec.size();
    return n % 2 != 0 ? vec[n / 2] : (vec[n / 2 - 1] + vec[n / 2]) / 2;
}

std::string MedianRange(const std::vector<double>& vec) {
    if (vec.empty())
        return "-";
    const auto [itMin, itMax] = std::minmax_element(vec.begin(), vec.end());
    char sz[96];
    std::snprintf(sz, sizeof sz, "%.3f (%.3f..%.3f)", Median(vec), *itMin, *itMax);
    return sz;
}

// One request of either kind, checked.
bool LibraryCount(std::int32_t iTag, bool bBinary) {
    std::int32_t iCount = -1;
    return Tavrin_GetCount(iTag, kClient1, kClient2, &iCount,
                           bBinary ? TAVRIN_PROTOCOL_BINARY : TAVRIN_PROTOCOL_TEXT) == 0 &&
           iCount == g_iDevices;
}

struct CRawCounter {
    CRawClient m_Raw;
    std::string m_strRecord = BuildCountRecord();
    std::string m_strBody = CountCommandBody();
    std::string m_strUnit;
    std::uint16_t m_wSeq = 0;

    bool Count(bool bBinary) {
        if (bBinary)
            return m_Raw.SendBytes(m_strRecord) && m_Raw.RecvUnit(&m_strUnit) &&
                   m_strUnit.size() == codec::kRecordFixedSize;
        return m_Raw.SendBytes(BuildTextCommandFrame(m_strBody, m_wSeq++)) && m_Raw.RecvUnit(&m_strUnit) &&
               m_strUnit.size() > 20;
    }
};

// ---- Counted runs -----------------------------------------------------------

// Every kCountedBlock requests the counted run makes one system call that
// nothing else makes, getsockopt on descriptor -1, so that a trace can be
// cut into blocks (run.sh takes the median over them).
constexpr long kCountedBlock = 100;
void BlockMark() {
    int iError = 0;
    platform::SocketGetPendingError(platform::kInvalidSocket, &iError);
}

int CountedRun(const std::string& strKind, long lCount) {
    if (strKind == "requests") {
        const std::int32_t iTag = Tavrin_LogonServer(kLoopback, g_wPort, 1);
        if (iTag < 0)
            return 1;
        for (long i = 0; i < lCount; ++i) {
            if (i % kCountedBlock == 0)
                BlockMark();
            if (!LibraryCount(iTag, (i & 1) != 0))
                return 1;
        }
        BlockMark();
        Tavrin_LogoffServer(iTag);
        return 0;
    }
    if (strKind == "raw") {
        CRawCounter raw;
        if (!raw.m_Raw.Connect(g_wPort))
            return 1;
        for (long i = 0; i < lCount; ++i)
            if (!raw.Count((i & 1) != 0))
                return 1;
        return 0;
    }
    if (strKind == "logon") {
        for (long i = 0; i < lCount; ++i) {
            const std::int32_t iTag = Tavrin_LogonServer(kLoopback, g_wPort, 1);
            if (iTag < 0)
                return 1;
            Tavrin_LogoffServer(iTag);
        }
        return 0;
    }
    if (strKind == "connect") {
        for (long i = 0; i < lCount; ++i) {
            const platform::SocketHandle h = platform::server::ConnectTo(kLoopback, g_wPort);
            if (h == platform::kInvalidSocket)
                return 1;
            platform::SocketClose(h);
        }
        return 0;
    }
    std::cerr << "tavrin_bench_cost: unknown --calls kind " << strKind << "\n";
    return 2;
}

// ---- Timed runs ---------------------------------------------------------------

struct CCycleTimes {
    double m_dOpenUs = 0, m_dCloseUs = 0;
};

bool TimeLogons(CCycleTimes* pTimes) {
    std::vector<std::int32_t> vecTags;
    Clock::time_point t0 = Clock::now();
    for (int i = 0; i < kCyclesPerRound; ++i) {
        const std::int32_t iTag = Tavrin_LogonServer(kLoopback, g_wPort, 1);
        if (iTag < 0)
            return false;
        vecTags.push_back(iTag);
    }
    pTimes->m_dOpenUs = SecondsSince(t0) * 1e6 / kCyclesPerRound;
    t0 = Clock::now();
    for (std::int32_t iTag : vecTags)
        Tavrin_LogoffServer(iTag);
    pTimes->m_dCloseUs = SecondsSince(t0) * 1e6 / kCyclesPerRound;
    return true;
}

bool TimeConnects(CCycleTimes* pTimes) {
    std::vector<platform::SocketHandle> vecSockets;
    Clock::time_point t0 = Clock::now();
    for (int i = 0; i < kCyclesPerRound; ++i) {
        const platform::SocketHandle h = platform::server::ConnectTo(kLoopback, g_wPort);
        if (h == platform::kInvalidSocket)
            return false;
        vecSockets.push_back(h);
    }
    pTimes->m_dOpenUs = SecondsSince(t0) * 1e6 / kCyclesPerRound;
    t0 = Clock::now();
    for (platform::SocketHandle h : vecSockets)
        platform::SocketClose(h);
    pTimes->m_dCloseUs = SecondsSince(t0) * 1e6 / kCyclesPerRound;
    return true;
}

// Requests per second of kThreads threads for dSeconds, each on a connection
// of its own (the library's or a raw client's); 0 on a failure.
double Saturation(bool bLibrary, const std::vector<std::int32_t>& vecTags, std::vector<CRawCounter>& vecRaw,
                  double dSeconds) {
    std::atomic<bool> bGo{false}, bStop{false}, bFailed{false};
    std::atomic<long> lDone{0};
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < kThreads; ++t) {
        vecThreads.emplace_back([&, t] {
            while (!bGo.load(std::memory_order_acquire))
                std::this_thread::yield();
            long n = 0;
            while (!bStop.load(std::memory_order_relaxed)) {
                const bool bBinary = (n & 1) != 0;
                if (!(bLibrary ? LibraryCount(vecTags[static_cast<std::size_t>(t)], bBinary)
                               : vecRaw[static_cast<std::size_t>(t)].Count(bBinary))) {
                    bFailed = true;
                    break;
                }
                ++n;
            }
            lDone += n;
        });
    }
    const Clock::time_point t0 = Clock::now();
    bGo = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(dSeconds));
    bStop = true;
    for (std::thread& th : vecThreads)
        th.join();
    const double dElapsed = SecondsSince(t0);
    return bFailed ? 0 : static_cast<double>(lDone.load()) / dElapsed;
}

} // namespace

int main(int argc, char** argv) {
    long lPort = 0, lRounds = 10, lCount = -1;
    double dSeconds = 0.3, dLogonTarget = 0.5, dSaturationTarget = 0.95;
    std::string strCalls;
    for (int i = 1; i < argc; ++i) {
        const std::string strArg = argv[i];
        bool bOk = i + 1 < argc;
        if (bOk && strArg == "--port")
            bOk = ParseLong(argv[++i], 1, 65535, &lPort);
        else if (bOk && strArg == "--rounds")
            bOk = ParseLong(argv[++i], 1, 1000, &lRounds);
        else if (bOk && strArg == "--count")
            bOk = ParseLong(argv[++i], 0, 10000000, &lCount);
        else if (bOk && strArg == "--calls")
            strCalls = argv[++i];
        else if (bOk && strArg == "--seconds")
            bOk = (dSeconds = std::atof(argv[++i])) > 0;
        else if (bOk && strArg == "--logon-target")
            dLogonTarget = std::atof(argv[++i]);
        else if (bOk && strArg == "--saturation-target")
            dSaturationTarget = std::atof(argv[++i]);
        else
            bOk = false;
        if (!bOk) {
            std::cerr << "usage: tavrin_bench_cost --port N [--rounds N] [--seconds S] [--logon-target R] "
                         "[--saturation-target R] | --port N --calls KIND --count N\n";
            return 2;
        }
    }
    if (lPort == 0 || (!strCalls.empty() && lCount < 0)) {
        std::cerr << "tavrin_bench_cost: --port (and --count with --calls) are required\n";
        return 2;
    }
    g_wPort = static_cast<std::uint16_t>(lPort);
    if (Tavrin_Startup() != 0) {
        std::cerr << "tavrin_bench_cost: Tavrin_Startup failed\n";
        return 1;
    }
    {
        // The device count that every answer must carry; one connection
        // logged on and off first, so that first-use costs are not counted.
        const std::int32_t iTag = Tavrin_LogonServer(kLoopback, g_wPort, 1);
        if (iTag < 0 || Tavrin_GetCount(iTag, kClient1, kClient2, &g_iDevices, TAVRIN_PROTOCOL_BINARY) != 0) {
            std::cerr << "tavrin_bench_cost: no directory server answers on 127.0.0.1:" << lPort << "\n";
            return 1;
        }
        Tavrin_LogoffServer(iTag);
    }
    if (!strCalls.empty()) {
        const int rc = CountedRun(strCalls, lCount);
        Tavrin_Cleanup();
        if (rc == 1)
            std::cerr << "tavrin_bench_cost: a counted " << strCalls << " run failed\n";
        return rc;
    }

    // Log-on against a plain connect, log-off against a plain close.
    std::vector<double> vecLogon, vecLogoff, vecLogonUs, vecLogoffUs, vecConnectUs, vecCloseUs;
    for (long r = 0; r < lRounds; ++r) {
        CCycleTimes lib, raw;
        const bool bOk = (r & 1) == 0 ? TimeLogons(&lib) && TimeConnects(&raw) : TimeConnects(&raw) && TimeLogons(&lib);
        if (!bOk) {
            std::cerr << "tavrin_bench_cost: a log-on or a connect failed\n";
            Tavrin_Cleanup();
            return 1;
        }
        vecLogon.push_back(raw.m_dOpenUs / lib.m_dOpenUs);
        vecLogoff.push_back(raw.m_dCloseUs / lib.m_dCloseUs);
        vecLogonUs.push_back(lib.m_dOpenUs);
        vecLogoffUs.push_back(lib.m_dCloseUs);
        vecConnectUs.push_back(raw.m_dOpenUs);
        vecCloseUs.push_back(raw.m_dCloseUs);
    }

    // Four handles, four threads, against four raw clients.
    std::vector<std::int32_t> vecTags;
    std::vector<CRawCounter> vecRaw(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        vecTags.push_back(Tavrin_LogonServer(kLoopback, g_wPort, 1));
        if (vecTags.back() < 0 || !vecRaw[static_cast<std::size_t>(t)].m_Raw.Connect(g_wPort)) {
            std::cerr << "tavrin_bench_cost: the saturation connections failed\n";
            Tavrin_Cleanup();
            return 1;
        }
    }
    std::vector<double> vecSat, vecSatLib, vecSatRaw;
    for (long r = 0; r < lRounds; ++r) {
        double dLib, dRaw;
        if ((r & 1) == 0) {
            dLib = Saturation(true, vecTags, vecRaw, dSeconds);
            dRaw = Saturation(false, vecTags, vecRaw, dSeconds);
        } else {
            dRaw = Saturation(false, vecTags, vecRaw, dSeconds);
            dLib = Saturation(true, vecTags, vecRaw, dSeconds);
        }
        if (dLib <= 0 || dRaw <= 0) {
            std::cerr << "tavrin_bench_cost: a saturation request got no (right) answer\n";
            Tavrin_Cleanup();
            return 1;
        }
        vecSat.push_back(dLib / dRaw);
        vecSatLib.push_back(dLib);
        vecSatRaw.push_back(dRaw);
    }
    Tavrin_Cleanup();

    std::cout << FigureLine("logon_vs_connect", Median(vecLogonUs), "us", Median(vecLogon), dLogonTarget) << std::endl;
    std::cout << ReportedLine("logoff_vs_close", Median(vecLogoffUs), "us") << std::endl;
    std::cout << FigureLine("saturation_4_handles", Median(vecSatLib), "requests/s", Median(vecSat), dSaturationTarget)
              << std::endl;
    std::cerr << "  cost: log-on " << FormatNumber(Median(vecLogonUs)) << " us, plain connect "
              << FormatNumber(Median(vecConnectUs)) << " us, ratio " << MedianRange(vecLogon) << "; log-off "
              << FormatNumber(Median(vecLogoffUs)) << " us, plain close " << FormatNumber(Median(vecCloseUs))
              << " us, ratio " << MedianRange(vecLogoff) << " (" << lRounds << " rounds of " << kCyclesPerRound
              << ")\n";
    std::cerr << "  cost: saturation with " << kThreads << " handles library " << FormatNumber(Median(vecSatLib))
              << " requests/s, raw " << FormatNumber(Median(vecSatRaw)) << " requests/s, ratio " << MedianRange(vecSat)
              << " (" << lRounds << " rounds of " << dSeconds << " s each)\n";
    return 0;
}

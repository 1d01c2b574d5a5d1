// One request at a time against a directory server in another process on
// 127.0.0.1: the library (Tavrin_GetCount on one connection) against a raw
// client that sends the same request bytes and reads the reply with plain
// blocking receives. run.sh starts this program and the server pinned to
// chosen cores (or not pinned), one run per setting; the setting's name only
// labels the figures. Blocks of requests through the library and through the
// raw client alternate (and so does their order); each block gives the wall
// time and the process's CPU time (both library threads, or the raw
// client's) per request. The server's CPU is not counted.
//
// Usage: tavrin_bench_requests --port N --setting NAME [--rtt-target R]
//                              [--rounds N] [--block N]
// Prints two figure lines on standard output:
//   roundtrip_NAME: library us per request, ratio raw/library (target R)
//   cpu_per_request_NAME: library CPU / raw CPU, ratio 2.0 / that (target 1.0)
// and the details on standard error. Exit status: 0 measured, 1 could not
// run, 2 misuse.
#include "bench_args.h"
#include "bench_support.h"
#include "dirserver_codec.h"
#include "tavrin/tavrin.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace tavrin::bench;
namespace codec = tavrin::dirserver::codec;

constexpr double kCpuTargetTimesRaw = 2.0; // library CPU per request, at most this many times the raw client's

// CPU time of the whole process (every thread), in seconds.
double ProcessCpuSeconds() {
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

struct CBlock {
    double dWall = 0; // seconds per request
    double dCpu = 0;  // process CPU seconds per request
};

class CPeers {
public:
    std::int32_t m_iTag = -1;
    std::int32_t m_iDevices = -1;
    CRawClient m_Raw;
    std::uint16_t m_wSeq = 0;
    std::string m_strRecord;
    std::string m_strBody;
    std::string m_strUnit;
    std::string m_strTextAnswer;

    // Both framings alternate within a block, for both clients alike.
    bool Library(int i) {
        std::int32_t iCount = -1;
        const std::int32_t iProtocol = (i & 1) != 0 ? TAVRIN_PROTOCOL_BINARY : TAVRIN_PROTOCOL_TEXT;
        return Tavrin_GetCount(m_iTag, kClient1, kClient2, &iCount, iProtocol) == 0 && iCount == m_iDevices;
    }

    bool Raw(int i) {
        if ((i & 1) != 0) {
            return m_Raw.SendBytes(m_strRecord) && m_Raw.RecvUnit(&m_strUnit) &&
                   m_strUnit.size() == codec::kRecordFixedSize &&
                   codec::ReadU32(reinterpret_cast<const std::uint8_t*>(m_strUnit.data()) + 8) == codec::kCmdCount;
        }
        return m_Raw.SendBytes(BuildTextCommandFrame(m_strBody, m_wSeq++)) && m_Raw.RecvUnit(&m_strUnit) &&
               m_strUnit.size() > 20 && m_strUnit.compare(20, std::string::npos, m_strTextAnswer) == 0;
    }

    bool Run(bool bLibrary, int nRequests, CBlock* pBlock) {
        const double dCpu0 = ProcessCpuSeconds();
        const Clock::time_point t0 = Clock::now();
        for (int i = 0; i < nRequests; ++i)
            if (!(bLibrary ? Library(i) : Raw(i)))
                return false;
        pBlock->dWall = SecondsSince(t0) / nRequests;
        pBlock->dCpu = (ProcessCpuSeconds() - dCpu0) / nRequests;
        return true;
    }
};

double Median(std::vector<double> vec) {
    if (vec.empty())
        return 0;
    std::sort(vec.begin(), vec.end());
    const std::size_t n = vec.size();
    return n % 2 != 0 ? vec[n / 2] : (vec[n / 2 - 1] + vec[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    long lPort = 0, lRounds = 30, lBlock = 200;
    double dRttTarget = 0.9;
    std::string strSetting;
    for (int i = 1; i < argc; ++i) {
        const std::string strArg = argv[i];
        bool bOk = i + 1 < argc;
        if (bOk && strArg == "--port")
            bOk = ParseLong(argv[++i], 1, 65535, &lPort);
        else if (bOk && strArg == "--rounds")
            bOk = ParseLong(argv[++i], 1, 10000, &lRounds);
        else if (bOk && strArg == "--block")
            bOk = ParseLong(argv[++i], 1, 1000000, &lBlock);
        else if (bOk && strArg == "--setting")
            strSetting = argv[++i];
        else if (bOk && strArg == "--rtt-target")
            dRttTarget = std::atof(argv[++i]);
        else
            bOk = false;
        if (!bOk) {
            std::cerr << "usage: tavrin_bench_requests --port N --setting NAME [--rtt-target R] [--rounds N] "
                         "[--block N]\n";
            return 2;
        }
    }
    if (lPort == 0 || strSetting.empty()) {
        std::cerr << "tavrin_bench_requests: --port and --setting are required\n";
        return 2;
    }

    if (Tavrin_Startup() != 0) {
        std::cerr << "tavrin_bench_requests: Tavrin_Startup failed\n";
        return 1;
    }
    CPeers peers;
    peers.m_iTag = Tavrin_LogonServer(kLoopback, static_cast<std::int32_t>(lPort), 1);
    if (peers.m_iTag < 0 ||
        Tavrin_GetCount(peers.m_iTag, kClient1, kClient2, &peers.m_iDevices, TAVRIN_PROTOCOL_BINARY) != 0 ||
        !peers.m_Raw.Connect(static_cast<std::uint16_t>(lPort))) {
        std::cerr << "tavrin_bench_requests: no directory server answers on 127.0.0.1:" << lPort << "\n";
        return 1;
    }
    peers.m_strRecord = BuildCountRecord();
    peers.m_strBody = CountCommandBody();
    peers.m_strTextAnswer = "REGISTER\tNVSNUM\t" + std::to_string(peers.m_iDevices) + "\n\n\n";

    const int nBlock = static_cast<int>(lBlock);
    CBlock warm;
    if (!peers.Run(true, nBlock, &warm) || !peers.Run(false, nBlock, &warm)) {
        std::cerr << "tavrin_bench_requests: a count request got no (right) answer\n";
        Tavrin_Cleanup();
        return 1;
    }
    std::vector<double> vecRtt, vecCpu, vecLibUs, vecRawUs, vecLibCpuUs, vecRawCpuUs;
    for (long r = 0; r < lRounds; ++r) {
        CBlock lib, raw;
        const bool bLibraryFirst = (r & 1) == 0;
        const bool bOk = bLibraryFirst ? peers.Run(true, nBlock, &lib) && peers.Run(false, nBlock, &raw)
                                       : peers.Run(false, nBlock, &raw) && peers.Run(true, nBlock, &lib);
        if (!bOk) {
            std::cerr << "tavrin_bench_requests: a count request got no (right) answer\n";
            Tavrin_Cleanup();
            return 1;
        }
        vecRtt.push_back(raw.dWall / lib.dWall);
        vecCpu.push_back(raw.dCpu > 0 ? lib.dCpu / raw.dCpu : 1e9);
        vecLibUs.push_back(lib.dWall * 1e6);
        vecRawUs.push_back(raw.dWall * 1e6);
        vecLibCpuUs.push_back(lib.dCpu * 1e6);
        vecRawCpuUs.push_back(raw.dCpu * 1e6);
    }
    Tavrin_Cleanup();

    const double dRtt = Median(vecRtt);
    const double dCpuTimes = Median(vecCpu);
    std::cout << FigureLine("roundtrip_" + strSetting, Median(vecLibUs), "us", dRtt, dRttTarget) << std::endl;
    std::cout << FigureLine("cpu_per_request_" + strSetting, dCpuTimes, "x raw CPU",
                            dCpuTimes > 0 ? kCpuTargetTimesRaw / dCpuTimes : 1e9, 1.0)
              << std::endl;
    char sz[512];
    std::snprintf(sz, sizeof sz,
                  "  requests %s: round trip library %.1f us, raw %.1f us, ratio %.3f (%ld rounds of %ld, "
                  "%.3f..%.3f); CPU per request library %.1f us, raw %.1f us, %.2f x raw (%.2f..%.2f)\n",
                  strSetting.c_str(), Median(vecLibUs), Median(vecRawUs), dRtt, lRounds, lBlock,
                  *std::min_element(vecRtt.begin(), vecRtt.end()), *std::max_element(vecRtt.begin(), vecRtt.end()),
                  Median(vecLibCpuUs), Median(vecRawCpuUs), dCpuTimes, *std::min_element(vecCpu.begin(), vecCpu.end()),
                  *std::max_element(vecCpu.begin(), vecCpu.end()));
    std::cerr << sz;
    return 0;
}

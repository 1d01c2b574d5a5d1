// One request at a time against a directory server in another process on
// 127.0.0.1: the library (Tavrin_GetCount on one connection) against a raw
// client that sends the same request bytes and reads the reply with plain
// blocking receives. run.sh starts this program and the server pinned to
// chosen cores (or not pinned, or with every core kept busy), one run per
// setting; the setting's name only labels the figures. Each round runs four
// blocks of requests: library and raw client, each once on the text path and
// once on the binary path (the order of library and raw client alternates
// from round to round, and so does the order of the two paths). Each block
// gives the wall time and the process's CPU time (both library threads, or
// the raw client's) per request. The server's CPU is not counted.
//
// Usage: tavrin_bench_requests --port N --setting NAME [--rtt-target R]
//                              [--cpu-target X] [--rounds N] [--block N]
// Prints three figure lines on standard output:
//   roundtrip_text_NAME:   library us per request, ratio raw/library (target R)
//   roundtrip_binary_NAME: the same on the binary path
//   cpu_per_request_NAME:  library CPU / raw CPU over both paths, ratio X / that
//                          (target 1.0; X defaults to 2.0)
// and on standard error the details and one line of the ratios with their
// per-round ranges, which run.sh gathers into its summary:
//   "  ratios NAME: text R (MIN..MAX); binary R (MIN..MAX); cpu C (MIN..MAX) x raw"
// Exit status: 0 measured, 1 could not run, 2 misuse.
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

constexpr double kDefaultCpuTimesRaw = 2.0; // library CPU per request, at most this many times the raw client's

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

    bool Library(bool bBinary) {
        std::int32_t iCount = -1;
        const std::int32_t iProtocol = bBinary ? TAVRIN_PROTOCOL_BINARY : TAVRIN_PROTOCOL_TEXT;
        return Tavrin_GetCount(m_iTag, kClient1, kClient2, &iCount, iProtocol) == 0 && iCount == m_iDevices;
    }

    bool Raw(bool bBinary) {
        if (bBinary) {
            return m_Raw.SendBytes(m_strRecord) && m_Raw.RecvUnit(&m_strUnit) &&
                   m_strUnit.size() == codec::kRecordFixedSize &&
                   codec::ReadU32(reinterpret_cast<const std::uint8_t*>(m_strUnit.data()) + 8) == codec::kCmdCount;
        }
        return m_Raw.SendBytes(BuildTextCommandFrame(m_strBody, m_wSeq++)) && m_Raw.RecvUnit(&m_strUnit) &&
               m_strUnit.size() > 20 && m_strUnit.compare(20, std::string::npos, m_strTextAnswer) == 0;
    }

    bool Run(bool bLibrary, bool bBinary, int nRequests, CBlock* pBlock) {
        const double dCpu0 = ProcessCpuSeconds();
        const Clock::time_point t0 = Clock::now();
        for (int i = 0; i < nRequests; ++i)
            if (!(bLibrary ? Library(bBinary) : Raw(bBinary)))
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

// "MEDIAN (MIN..MAX)" of per-round values.
std::string MedianRange(const std::vector<double>& vec, const char* pszFormat) {
    if (vec.empty())
        return "-";
    const auto [itMin, itMax] = std::minmax_element(vec.begin(), vec.end());
    char sz[128];
    const std::string strFormat = std::string(pszFormat) + " (" + pszFormat + ".." + pszFormat + ")";
    std::snprintf(sz, sizeof sz, strFormat.c_str(), Median(vec), *itMin, *itMax);
    return sz;
}

// Per-round figures of one path (text or binary).
struct CPathRounds {
    std::vector<double> m_vecRatio; // raw wall / library wall
    std::vector<double> m_vecCpu;   // library CPU / raw CPU
    std::vector<double> m_vecLibUs, m_vecRawUs, m_vecLibCpuUs, m_vecRawCpuUs;

    void Add(const CBlock& lib, const CBlock& raw) {
        m_vecRatio.push_back(raw.dWall / lib.dWall);
        m_vecCpu.push_back(raw.dCpu > 0 ? lib.dCpu / raw.dCpu : 1e9);
        m_vecLibUs.push_back(lib.dWall * 1e6);
        m_vecRawUs.push_back(raw.dWall * 1e6);
        m_vecLibCpuUs.push_back(lib.dCpu * 1e6);
        m_vecRawCpuUs.push_back(raw.dCpu * 1e6);
    }

    std::string Detail(const char* pszPath) const {
        char sz[384];
        std::snprintf(sz, sizeof sz,
                      "%s round trip library %.1f us, raw %.1f us, ratio %s; CPU per request library %.1f us, raw "
                      "%.1f us, %s x raw",
                      pszPath, Median(m_vecLibUs), Median(m_vecRawUs), MedianRange(m_vecRatio, "%.3f").c_str(),
                      Median(m_vecLibCpuUs), Median(m_vecRawCpuUs), MedianRange(m_vecCpu, "%.2f").c_str());
        return sz;
    }
};

} // namespace

int main(int argc, char** argv) {
    long lPort = 0, lRounds = 30, lBlock = 200;
    double dRttTarget = 0.9, dCpuTimesRaw = kDefaultCpuTimesRaw;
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
        else if (bOk && strArg == "--cpu-target")
            bOk = (dCpuTimesRaw = std::atof(argv[++i])) > 0;
        else
            bOk = false;
        if (!bOk) {
            std::cerr << "usage: tavrin_bench_requests --port N --setting NAME [--rtt-target R] [--cpu-target X] "
                         "[--rounds N] [--block N]\n";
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
    for (int iWarm = 0; iWarm < 4; ++iWarm) {
        if (!peers.Run((iWarm & 1) == 0, iWarm >= 2, nBlock, &warm)) {
            std::cerr << "tavrin_bench_requests: a count request got no (right) answer\n";
            Tavrin_Cleanup();
            return 1;
        }
    }
    CPathRounds text, binary;
    std::vector<double> vecCpu, vecLibCpuUs; // over both paths
    for (long r = 0; r < lRounds; ++r) {
        const bool bLibraryFirst = (r & 1) == 0;
        const bool bBinaryFirst = (r & 2) != 0;
        CBlock lib[2], raw[2]; // [0] text, [1] binary
        bool bOk = true;
        for (int iPath = 0; iPath < 2 && bOk; ++iPath) {
            const bool bBinary = (iPath == 1) != bBinaryFirst;
            CBlock& l = lib[bBinary ? 1 : 0];
            CBlock& w = raw[bBinary ? 1 : 0];
            bOk = bLibraryFirst ? peers.Run(true, bBinary, nBlock, &l) && peers.Run(false, bBinary, nBlock, &w)
                                : peers.Run(false, bBinary, nBlock, &w) && peers.Run(true, bBinary, nBlock, &l);
        }
        if (!bOk) {
            std::cerr << "tavrin_bench_requests: a count request got no (right) answer\n";
            Tavrin_Cleanup();
            return 1;
        }
        text.Add(lib[0], raw[0]);
        binary.Add(lib[1], raw[1]);
        const double dRawCpu = raw[0].dCpu + raw[1].dCpu;
        vecCpu.push_back(dRawCpu > 0 ? (lib[0].dCpu + lib[1].dCpu) / dRawCpu : 1e9);
        vecLibCpuUs.push_back((lib[0].dCpu + lib[1].dCpu) / 2 * 1e6);
    }
    Tavrin_Cleanup();

    const double dText = Median(text.m_vecRatio);
    const double dBinary = Median(binary.m_vecRatio);
    const double dCpuTimes = Median(vecCpu);
    std::cout << FigureLine("roundtrip_text_" + strSetting, Median(text.m_vecLibUs), "us", dText, dRttTarget)
              << std::endl;
    std::cout << FigureLine("roundtrip_binary_" + strSetting, Median(binary.m_vecLibUs), "us", dBinary, dRttTarget)
              << std::endl;
    std::cout << FigureLine("cpu_per_request_" + strSetting, dCpuTimes, "x raw CPU",
                            dCpuTimes > 0 ? dCpuTimesRaw / dCpuTimes : 1e9, 1.0)
              << std::endl;
    std::cerr << "  requests " << strSetting << " (" << lRounds << " rounds of 4 blocks of " << lBlock
              << "): " << text.Detail("text") << "; " << binary.Detail("binary") << "; both paths CPU per request library "
              << FormatNumber(Median(vecLibCpuUs)) << " us, " << MedianRange(vecCpu, "%.2f") << " x raw (target <= "
              << FormatNumber(dCpuTimesRaw) << ")\n";
    std::cerr << "  ratios " << strSetting << ": text " << MedianRange(text.m_vecRatio, "%.3f") << "; binary "
              << MedianRange(binary.m_vecRatio, "%.3f") << "; cpu " << MedianRange(vecCpu, "%.2f") << " x raw\n";
    return 0;
}

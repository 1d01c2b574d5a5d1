// CPU time of a process whose connections are all idle, built for either
// system: bench/run.sh runs the Windows build under Wine, so that the DLL's
// idle path (socket event and stop event) is measured too. The program logs on
// N connections to a directory server on 127.0.0.1, lets them settle, and
// measures its own CPU time (every thread) over the idle window. Between the
// two marker lines "idle window begins" / "idle window ends" on standard output
// nothing but the sleeping happens (and for half a second after the second),
// so a caller may sample this and other processes (the Wine server) over the
// same window.
//
// Usage: tavrin_bench_idle --port N [--connections N] [--seconds S] [--name NAME]
// Prints the figure line NAME (default idle_cpu_N) in percent of one core
// against the 1 % target, and the details on standard error. Exit status: 0
// measured, 1 could not run, 2 misuse.
#include "bench_args.h"
#include "server_net.h"
#include "tavrin/tavrin.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using tavrin::bench::ParseLong;

namespace srv = tavrin::platform::server;
using Clock = std::chrono::steady_clock;

constexpr double kIdleTargetPercent = 1.0; // of one core with every connection idle, at most

// The figure line of bench/run.sh: NAME: VALUE UNIT, ratio R (target T) met|MISSED.
void PrintFigure(const std::string& strName, double dPercent) {
    const double dRatio = dPercent > 0 ? kIdleTargetPercent / dPercent : 1e9;
    std::printf("%s: %.3f %% of one core, ratio %.3f (target %.2f) %s\n", strName.c_str(), dPercent, dRatio,
                kIdleTargetPercent, dRatio >= kIdleTargetPercent ? "met" : "MISSED");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    long lPort = 0, lConnections = 1024, lSeconds = 2;
    std::string strName;
    for (int i = 1; i < argc; ++i) {
        const std::string strArg = argv[i];
        bool bOk = i + 1 < argc;
        if (bOk && strArg == "--port")
            bOk = ParseLong(argv[++i], 1, 65535, &lPort);
        else if (bOk && strArg == "--connections")
            bOk = ParseLong(argv[++i], 1, 4096, &lConnections);
        else if (bOk && strArg == "--seconds")
            bOk = ParseLong(argv[++i], 1, 60, &lSeconds);
        else if (bOk && strArg == "--name")
            strName = argv[++i];
        else
            bOk = false;
        if (!bOk || lPort == 0) {
            std::fprintf(stderr, "usage: tavrin_bench_idle --port N [--connections N] [--seconds S] [--name NAME]\n");
            return 2;
        }
    }
    if (strName.empty())
        strName = "idle_cpu_" + std::to_string(lConnections);

    if (Tavrin_Startup() != 0) {
        std::fprintf(stderr, "tavrin_bench_idle: Tavrin_Startup failed\n");
        return 1;
    }
    std::vector<std::int32_t> vecTags;
    const Clock::time_point tLogon = Clock::now();
    for (long i = 0; i < lConnections; ++i) {
        const std::int32_t iTag = Tavrin_LogonServer("127.0.0.1", static_cast<std::int32_t>(lPort), 1);
        if (iTag < 0) {
            std::fprintf(stderr, "tavrin_bench_idle: log-on %ld of %ld failed (%d)\n", i + 1, lConnections, iTag);
            Tavrin_Cleanup();
            return 1;
        }
        vecTags.push_back(iTag);
    }
    const double dLogonMs = std::chrono::duration<double, std::milli>(Clock::now() - tLogon).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // every receive thread asleep

    std::printf("idle window begins\n");
    std::fflush(stdout);
    const double dCpu0 = srv::ProcessCpuSeconds();
    const Clock::time_point t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(lSeconds));
    const double dCpu1 = srv::ProcessCpuSeconds();
    const double dWall = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("idle window ends\n");
    std::fflush(stdout);
    // Still idle for a moment, so that a caller sampling on the marker lines
    // does not count the clean-up that follows.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // The connections must still work after the idle time.
    std::int32_t iCount = -1;
    const std::int32_t iResult = Tavrin_GetCount(vecTags.back(), "bench", "bench", &iCount, TAVRIN_PROTOCOL_BINARY);
    const Clock::time_point tCleanup = Clock::now();
    Tavrin_Cleanup();
    const double dCleanupMs = std::chrono::duration<double, std::milli>(Clock::now() - tCleanup).count();
    if (iResult != 0 || iCount < 0) {
        std::fprintf(stderr, "tavrin_bench_idle: a count request after the idle time failed (%d)\n", iResult);
        return 1;
    }
    if (dCpu0 < 0 || dCpu1 < 0) {
        std::fprintf(stderr, "tavrin_bench_idle: the process CPU time is not available\n");
        return 1;
    }
    const double dPercent = (dCpu1 - dCpu0) / dWall * 100.0;
    PrintFigure(strName, dPercent);
    std::fprintf(
        stderr,
        "  %s: %ld connections; log-on %.1f ms; CPU %.4f s in %.2f s idle (%.3f s before it); clean-up %.1f ms\n",
        strName.c_str(), lConnections, dLogonMs, dCpu1 - dCpu0, dWall, dCpu0, dCleanupMs);
    return 0;
}

// Scale: many idle connections to one directory server that runs in another
// process on 127.0.0.1 (so that its memory and threads are not counted here).
// Prints the figure lines on standard output and the details on standard error.
//
// Usage: tavrin_bench_scale --port N [--connections N] [--clk-tck N] [--idle-seconds N]
// Exit status: 0 measured (targets met or not), 1 could not run, 2 misuse.
#include "bench_args.h"
#include "bench_support.h"
#include "tavrin/tavrin.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tavrin::bench;

constexpr double kRssTargetKiB = 32;       // per idle connection, at most
constexpr double kIdleCpuTargetPercent = 1; // of one core with all connections idle, at most
constexpr double kCloseTargetMs = 1;        // Tavrin_LogoffServer of one idle connection, at most
constexpr double kCleanupTargetMs = 100;    // Tavrin_Cleanup of all, at most
constexpr int kCloseSamples = 15;           // idle connections closed one by one

void SleepMs(int iMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(iMs));
}

// One request on the connection, answered with the server's device count.
bool Answers(std::int32_t iTag, std::int32_t iExpected) {
    std::int32_t iCount = -1;
    return Tavrin_GetCount(iTag, kClient1, kClient2, &iCount, TAVRIN_PROTOCOL_BINARY) == 0 && iCount == iExpected;
}

} // namespace

int main(int argc, char** argv) {
    long lPort = 0, lConnections = 1024, lClkTck = 100, lIdleSeconds = 2;
    for (int i = 1; i < argc; ++i) {
        const std::string strArg = argv[i];
        long* pl = nullptr;
        long lMin = 1, lMax = 0;
        if (strArg == "--port")
            pl = &lPort, lMax = 65535;
        else if (strArg == "--connections")
            pl = &lConnections, lMax = 1024;
        else if (strArg == "--clk-tck")
            pl = &lClkTck, lMax = 1000000;
        else if (strArg == "--idle-seconds")
            pl = &lIdleSeconds, lMax = 60;
        if (pl == nullptr || i + 1 >= argc || !ParseLong(argv[++i], lMin, lMax, pl)) {
            std::cerr << "usage: tavrin_bench_scale --port N [--connections N] [--clk-tck N] [--idle-seconds N]\n";
            return 2;
        }
    }
    if (lPort == 0) {
        std::cerr << "tavrin_bench_scale: --port is required\n";
        return 2;
    }
    const int nConn = static_cast<int>(lConnections);
    const std::string strN = std::to_string(nConn);

    if (Tavrin_Startup() != 0) {
        std::cerr << "tavrin_bench_scale: Tavrin_Startup failed\n";
        return 1;
    }
    // A first connection brings in the code and the allocator's first
    // arenas, so that "before" already holds what every process pays once.
    std::int32_t iDeviceCount = -1;
    {
        const std::int32_t iTag = Tavrin_LogonServer(kLoopback, static_cast<std::int32_t>(lPort), 1);
        if (iTag < 0 || Tavrin_GetCount(iTag, kClient1, kClient2, &iDeviceCount, TAVRIN_PROTOCOL_BINARY) != 0) {
            std::cerr << "tavrin_bench_scale: no directory server answers on 127.0.0.1:" << lPort << "\n";
            return 1;
        }
        Tavrin_LogoffServer(iTag);
    }
    // Log-off of single idle connections (before the many are opened, so
    // that the registry has room): the median of kCloseSamples.
    std::vector<double> vecCloseMs;
    {
        std::vector<std::int32_t> vecClose;
        for (int i = 0; i < kCloseSamples; ++i) {
            const std::int32_t iTag = Tavrin_LogonServer(kLoopback, static_cast<std::int32_t>(lPort), 1);
            if (iTag < 0) {
                std::cerr << "tavrin_bench_scale: log-on for the close figure failed\n";
                Tavrin_Cleanup();
                return 1;
            }
            vecClose.push_back(iTag);
        }
        SleepMs(200); // idle: every receive thread asleep
        for (std::int32_t iTag : vecClose) {
            const Clock::time_point t0 = Clock::now();
            Tavrin_LogoffServer(iTag);
            vecCloseMs.push_back(SecondsSince(t0) * 1e3);
        }
        std::sort(vecCloseMs.begin(), vecCloseMs.end());
    }
    const double dCloseMs = vecCloseMs[vecCloseMs.size() / 2];

    SleepMs(200);
    const long lRssBefore = ReadRssKiB();
    const long lThreadsBefore = ReadThreadCount();

    std::vector<std::int32_t> vecTags;
    vecTags.reserve(static_cast<std::size_t>(nConn));
    const Clock::time_point tLogon = Clock::now();
    for (int i = 0; i < nConn; ++i) {
        const std::int32_t iTag = Tavrin_LogonServer(kLoopback, static_cast<std::int32_t>(lPort), 1);
        if (iTag < 0)
            break;
        vecTags.push_back(iTag);
    }
    const double dLogonMs = SecondsSince(tLogon) * 1e3;
    if (static_cast<int>(vecTags.size()) != nConn) {
        std::cerr << "tavrin_bench_scale: log-on " << vecTags.size() + 1 << " of " << nConn
                  << " failed (open-file limit? try ulimit -n 8192)\n";
        Tavrin_Cleanup();
        return 1;
    }

    SleepMs(500); // the receive threads settle into their idle loop
    const long lRssWith = ReadRssKiB();
    const long lThreadsWith = ReadThreadCount();

    const long long llTicks0 = ReadCpuTicks();
    const std::clock_t tCpu0 = std::clock(); // finer than the ticks
    const Clock::time_point tIdle = Clock::now();
    SleepMs(static_cast<int>(lIdleSeconds * 1000));
    const std::clock_t tCpu1 = std::clock();
    const long long llTicks1 = ReadCpuTicks();
    const double dIdleSeconds = SecondsSince(tIdle);

    // The connections still work after the idle time (first, middle, last).
    for (std::size_t k : {std::size_t{0}, vecTags.size() / 2, vecTags.size() - 1}) {
        if (!Answers(vecTags[k], iDeviceCount)) {
            std::cerr << "tavrin_bench_scale: connection " << k << " does not answer after the idle time\n";
            Tavrin_Cleanup();
            return 1;
        }
    }

    const Clock::time_point tCleanup = Clock::now();
    Tavrin_Cleanup();
    const double dCleanupMs = SecondsSince(tCleanup) * 1e3;
    SleepMs(100);
    const long lThreadsAfter = ReadThreadCount();

    if (lRssBefore < 0 || lRssWith < 0 || llTicks0 < 0 || llTicks1 < 0) {
        std::cerr << "tavrin_bench_scale: /proc/self/status or /proc/self/stat cannot be read\n";
        return 1;
    }
    const double dRssPerConnKiB = static_cast<double>(lRssWith - lRssBefore) / nConn;
    const double dIdleCpuPercent =
        static_cast<double>(tCpu1 - tCpu0) / CLOCKS_PER_SEC / dIdleSeconds * 100.0;

    std::cout << ReportedLine("scale_logon_" + strN, dLogonMs, "ms") << std::endl;
    std::cout << FigureLine("scale_rss_per_connection", dRssPerConnKiB, "KiB",
                            dRssPerConnKiB > 0 ? kRssTargetKiB / dRssPerConnKiB : 1e9, 1.0)
              << std::endl;
    std::cout << FigureLine("scale_idle_cpu_" + strN, dIdleCpuPercent, "% of one core",
                            dIdleCpuPercent > 0 ? kIdleCpuTargetPercent / dIdleCpuPercent : 1e9, 1.0)
              << std::endl;
    std::cout << FigureLine("scale_close_idle", dCloseMs, "ms", dCloseMs > 0 ? kCloseTargetMs / dCloseMs : 1e9, 1.0)
              << std::endl;
    std::cout << FigureLine("scale_cleanup_" + strN, dCleanupMs, "ms",
                            dCleanupMs > 0 ? kCleanupTargetMs / dCleanupMs : 1e9, 1.0)
              << std::endl;

    char sz[512];
    std::snprintf(sz, sizeof sz,
                  "  scale: %d connections; log-on %.1f us each; RSS %ld KiB before, %ld KiB with them; threads "
                  "%ld before, %ld with them, %ld after the clean-up; idle %lld ticks in %.2f s at %ld ticks/s; "
                  "log-off of one idle connection %.3f..%.3f ms (median %.3f of %d)\n",
                  nConn, dLogonMs * 1e3 / nConn, lRssBefore, lRssWith, lThreadsBefore, lThreadsWith, lThreadsAfter,
                  llTicks1 - llTicks0, dIdleSeconds, lClkTck, vecCloseMs.front(), vecCloseMs.back(), dCloseMs,
                  kCloseSamples);
    std::cerr << sz;
    if (lThreadsAfter > lThreadsBefore) {
        std::cerr << "tavrin_bench_scale: receive threads are left after the clean-up\n";
        return 1;
    }
    return 0;
}

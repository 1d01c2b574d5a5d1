// Runs the benchmarks of figures 1 to 3 and prints one line per figure on
// standard output. Each benchmark measures the library and its baseline
// alternately, operation by operation; a figure's ratio is the median over
// the repetitions of baseline time / library time, its value the median of
// the library's figure. Google Benchmark's own table goes to standard error.
//
// Options besides Google Benchmark's own:
//   --require-all   exit with status 2 when a figure could not be measured
//                   (with --benchmark_filter, figures whose benchmark the
//                   filter left out are skipped, not missing)
// Defaults: --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// (given options come later and win).
#include "bench_support.h"
#include "network_bench.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace tavrin::bench;

// One repetition of one benchmark: the library's time per operation (the
// iteration time) and the baselines' times, measured alternately with it.
struct CSample {
    double dLibrarySeconds = 0;
    double dBaselineSeconds = 0;
    double dRaw1460Seconds = 0; // lists only
    double dBytesPerOp = 0;     // in-memory streams only
};

double CounterValue(const benchmark::BenchmarkReporter::Run& run, const char* pszName) {
    auto it = run.counters.find(pszName);
    return it == run.counters.end() ? 0 : it->second.value;
}

// The console table, plus every repetition's result kept by benchmark name.
class CFigureReporter : public benchmark::ConsoleReporter {
public:
    CFigureReporter() : benchmark::ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& vecRuns) override {
        benchmark::ConsoleReporter::ReportRuns(vecRuns);
        for (const Run& run : vecRuns) {
            if (run.run_type != Run::RT_Iteration)
                continue;
            const std::string strName = run.run_name.function_name;
            if (run.error_occurred) {
                m_mapErrors[strName] = run.error_message;
                continue;
            }
            if (run.iterations <= 0)
                continue;
            CSample s;
            s.dLibrarySeconds = run.real_accumulated_time / static_cast<double>(run.iterations);
            s.dBaselineSeconds = CounterValue(run, "baseline_s");
            s.dRaw1460Seconds = CounterValue(run, "raw1460_s");
            s.dBytesPerOp = CounterValue(run, "bytes_per_op");
            m_mapSamples[strName].push_back(s);
        }
    }

    std::map<std::string, std::vector<CSample>> m_mapSamples;
    std::map<std::string, std::string> m_mapErrors;
};

enum class EMetric { BytesPerSecond, RequestsPerSecond, Milliseconds };

struct CFigure {
    const char* pszName;
    const char* pszBenchmark;
    EMetric eMetric;
    double dTarget;          // 0: reported, no target
    const char* pszBaseline; // for the details
};

const CFigure g_Figures[] = {
    {"recv_list_records_252", "BM_RecvRecords", EMetric::BytesPerSecond, 0.10, "memcpy"},
    {"recv_text_frames_8", "BM_RecvTextFrames", EMetric::BytesPerSecond, 0.05, "memcpy"},
    {"recv_garbage_resync", "BM_RecvGarbage", EMetric::BytesPerSecond, 0.04, "memcpy"},
    {"scan_list_records_252", "BM_ScanRecords", EMetric::BytesPerSecond, 0, "memcpy"},
    {"scan_text_frames_8", "BM_ScanTextFrames", EMetric::BytesPerSecond, 0, "memcpy"},
    {"scan_garbage_resync", "BM_ScanGarbage", EMetric::BytesPerSecond, 0, "memcpy"},
    {"roundtrip_count_text", "BM_RoundTripText", EMetric::RequestsPerSecond, 0.95, "raw"},
    {"roundtrip_count_binary", "BM_RoundTripBinary", EMetric::RequestsPerSecond, 0.95, "raw"},
    {"list_binary_10000", "BM_ListBinary", EMetric::Milliseconds, 0.5, "raw"},
    {"list_text_10000", "BM_ListText", EMetric::Milliseconds, 0.3, "raw"},
};

double Median(std::vector<double> vec) {
    std::sort(vec.begin(), vec.end());
    const std::size_t n = vec.size();
    return n % 2 ? vec[n / 2] : (vec[n / 2 - 1] + vec[n / 2]) / 2;
}

// The figure's value in its unit for one operation of dSeconds.
double InUnit(EMetric e, double dSeconds, double dBytesPerOp) {
    switch (e) {
    case EMetric::BytesPerSecond:
        return dBytesPerOp / dSeconds / 1e6;
    case EMetric::RequestsPerSecond:
        return 1 / dSeconds;
    case EMetric::Milliseconds:
        return dSeconds * 1e3;
    }
    return 0;
}

const char* UnitName(EMetric e) {
    switch (e) {
    case EMetric::BytesPerSecond:
        return "MB/s";
    case EMetric::RequestsPerSecond:
        return "req/s";
    case EMetric::Milliseconds:
        return "ms";
    }
    return "";
}

struct CResult {
    bool bOk = false;
    double dValue = 0; // median of the library's figure, in its unit
    double dRatio = 0; // median of the per-repetition ratios baseline time / library time
    std::string strDetail;
};

CResult Evaluate(const CFigureReporter& rep, const CFigure& fig) {
    CResult res;
    auto it = rep.m_mapSamples.find(fig.pszBenchmark);
    if (it == rep.m_mapSamples.end() || it->second.empty())
        return res;
    std::vector<double> vecValue, vecBase, vecRatio, vecRatio1460;
    for (const CSample& s : it->second) {
        if (s.dLibrarySeconds <= 0 || s.dBaselineSeconds <= 0)
            return res;
        vecValue.push_back(InUnit(fig.eMetric, s.dLibrarySeconds, s.dBytesPerOp));
        vecBase.push_back(InUnit(fig.eMetric, s.dBaselineSeconds, s.dBytesPerOp));
        vecRatio.push_back(s.dBaselineSeconds / s.dLibrarySeconds);
        if (s.dRaw1460Seconds > 0)
            vecRatio1460.push_back(s.dRaw1460Seconds / s.dLibrarySeconds);
    }
    res.bOk = true;
    res.dValue = Median(vecValue);
    res.dRatio = Median(vecRatio);
    const auto [itMin, itMax] = std::minmax_element(vecRatio.begin(), vecRatio.end());
    char sz[320];
    std::snprintf(sz, sizeof sz, "ratio %.3f (%zu repetitions, %.3f..%.3f)", res.dRatio, vecRatio.size(), *itMin,
                  *itMax);
    res.strDetail = "library " + FormatNumber(res.dValue) + " " + UnitName(fig.eMetric) + ", " + fig.pszBaseline + " " +
                    FormatNumber(Median(vecBase)) + " " + UnitName(fig.eMetric) + "; " + sz;
    if (!vecRatio1460.empty()) {
        std::snprintf(sz, sizeof sz, "; against raw reads of at most 1460 bytes: ratio %.3f", Median(vecRatio1460));
        res.strDetail += sz;
    }
    return res;
}

} // namespace

int main(int argc, char** argv) {
    bool bRequireAll = false;
    bool bFiltered = false;
    std::vector<std::string> vecArgs = {argv[0], "--benchmark_repetitions=5",
                                        "--benchmark_enable_random_interleaving=true"};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--require-all") == 0)
            bRequireAll = true;
        else {
            bFiltered = bFiltered || std::strncmp(argv[i], "--benchmark_filter=", 19) == 0;
            vecArgs.push_back(argv[i]);
        }
    }
    std::vector<char*> vecArgv;
    for (std::string& str : vecArgs)
        vecArgv.push_back(str.data());
    int iArgc = static_cast<int>(vecArgv.size());
    vecArgv.push_back(nullptr);
    benchmark::Initialize(&iArgc, vecArgv.data());
    if (benchmark::ReportUnrecognizedArguments(iArgc, vecArgv.data()))
        return 2;

    CFigureReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    StopNetworkPeers();

    bool bAllMeasured = true;
    std::cerr << "\nDetails (medians of the repetitions):\n";
    for (const CFigure& fig : g_Figures) {
        const CResult res = Evaluate(reporter, fig);
        if (!res.bOk && bFiltered && reporter.m_mapSamples.count(fig.pszBenchmark) == 0 &&
            reporter.m_mapErrors.count(fig.pszBenchmark) == 0)
            continue; // left out by the filter
        if (!res.bOk) {
            bAllMeasured = false;
            auto it = reporter.m_mapErrors.find(fig.pszBenchmark);
            std::cerr << "  " << fig.pszName << ": not measured"
                      << (it != reporter.m_mapErrors.end() ? ": " + it->second : std::string()) << "\n";
            continue;
        }
        std::cout << (fig.dTarget > 0
                          ? FigureLine(fig.pszName, res.dValue, UnitName(fig.eMetric), res.dRatio, fig.dTarget)
                          : ReportedLine(fig.pszName, res.dValue, UnitName(fig.eMetric)))
                  << std::endl;
        std::cerr << "  " << fig.pszName << ": " << res.strDetail << "\n";
    }
    if (bRequireAll && !bAllMeasured) {
        std::cerr << "tavrin_bench: some figures could not be measured\n";
        return 2;
    }
    return 0;
}

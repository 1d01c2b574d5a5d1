// Receiving in memory: byte streams handed to CClientSock::OnReceived in
// chunks of 1460 bytes, as the receive thread delivers them, against memcpy of
// the same bytes in the same chunks into a 64 KiB buffer. The iteration time
// is the library's pass; the counter baseline_s is the memcpy pass. The scan
// figures run the unit scanner alone over the same streams, each held whole
// in one buffer (no connection, no handler, no compaction).
#include "bench_support.h"

#include "client_sock_access.h"
#include "connection/client_sock.h"
#include "protocol/unit_scanner.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>

namespace tavrin::bench {

namespace {

constexpr int kStreamRecords = 1024; // 258048 bytes
constexpr int kStreamFrames = 128;   // 1024 entries
constexpr std::size_t kGarbageBytes = 256 * 1024;
constexpr std::size_t kCopyBufSize = 64 * 1024;

const std::string& RecordStream() {
    static const std::string s_str = BuildRecordStream(kStreamRecords);
    return s_str;
}
const std::string& TextStream() {
    static const std::string s_str = BuildTextListStream(kStreamFrames);
    return s_str;
}
const std::string& GarbageStream() {
    static const std::string s_str = BuildGarbageStream(kGarbageBytes);
    return s_str;
}

// The callbacks count what reaches them, so a run that lost units fails.
std::atomic<long long> g_nDnsCalls{0};
std::atomic<long long> g_nTextCalls{0};
std::atomic<long long> g_nTextEntries{0};

void TAVRIN_CALL CountDnsEntry(std::int32_t /*iCount*/, NvsDnsInfo* /*pEntry*/) {
    g_nDnsCalls.fetch_add(1, std::memory_order_relaxed);
}

void TAVRIN_CALL CountTextEntries(std::int32_t iCount, NvsTextEntry* /*pEntries*/) {
    g_nTextCalls.fetch_add(1, std::memory_order_relaxed);
    g_nTextEntries.fetch_add(iCount, std::memory_order_relaxed);
}

void FeedStream(CClientSock& sock, const std::string& str) {
    const char* p = str.data();
    const std::size_t cb = str.size();
    for (std::size_t nPos = 0; nPos < cb; nPos += kChunk) {
        const std::size_t n = cb - nPos < kChunk ? cb - nPos : kChunk;
        CClientSockTestAccess::OnReceived(sock, p + nPos, static_cast<std::int32_t>(n));
    }
}

void CopyStream(std::uint8_t* pBuf, std::size_t& nOffset, const std::string& str) {
    const char* p = str.data();
    const std::size_t cb = str.size();
    for (std::size_t nPos = 0; nPos < cb; nPos += kChunk) {
        const std::size_t n = cb - nPos < kChunk ? cb - nPos : kChunk;
        if (nOffset + n > kCopyBufSize)
            nOffset = 0;
        std::memcpy(pBuf + nOffset, p + nPos, n);
        benchmark::ClobberMemory();
        nOffset += n;
    }
}

// One iteration is one pass of the stream through the library (timed as the
// iteration) and one pass through memcpy (the baseline), in alternating
// order, so that both see the same machine at the same moment. fnLibrary
// makes the library's pass.
template <typename Fn> void RunPairedWith(benchmark::State& state, const std::string& str, Fn&& fnLibrary) {
    std::unique_ptr<std::uint8_t[]> pBuf(new std::uint8_t[kCopyBufSize]());
    std::size_t nOffset = 0;
    double dBaseline = 0;
    bool bLibraryFirst = true;
    for (auto _ : state) {
        Clock::time_point t0 = Clock::now();
        if (bLibraryFirst)
            fnLibrary();
        else
            CopyStream(pBuf.get(), nOffset, str);
        Clock::time_point t1 = Clock::now();
        if (bLibraryFirst)
            CopyStream(pBuf.get(), nOffset, str);
        else
            fnLibrary();
        Clock::time_point t2 = Clock::now();
        benchmark::DoNotOptimize(pBuf.get());
        const double dFirst = std::chrono::duration<double>(t1 - t0).count();
        const double dSecond = std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(bLibraryFirst ? dFirst : dSecond);
        dBaseline += bLibraryFirst ? dSecond : dFirst;
        bLibraryFirst = !bLibraryFirst;
    }
    state.counters["baseline_s"] = benchmark::Counter(dBaseline, benchmark::Counter::kAvgIterations);
    state.counters["bytes_per_op"] = static_cast<double>(str.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(str.size()));
}

void RunPaired(benchmark::State& state, CClientSock& sock, const std::string& str) {
    RunPairedWith(state, str, [&] { FeedStream(sock, str); });
}

// ---- 252-byte list records ------------------------------------------------

void BM_RecvRecords(benchmark::State& state) {
    const std::string& str = RecordStream();
    std::shared_ptr<CClientSock> sp = CClientSock::Create();
    CClientSockTestAccess::DnsList(*sp).store(&CountDnsEntry);
    g_nDnsCalls.store(0);
    RunPaired(state, *sp, str);
    const long long nExpected = static_cast<long long>(state.iterations()) * kStreamRecords;
    if (g_nDnsCalls.load() != nExpected || CClientSockTestAccess::RecvLen(*sp) != 0)
        state.SkipWithError("the list records did not all reach the callback");
}

// ---- NVSLIST command frames -------------------------------------------------

void BM_RecvTextFrames(benchmark::State& state) {
    const std::string& str = TextStream();
    std::shared_ptr<CClientSock> sp = CClientSock::Create();
    CClientSockTestAccess::TextList(*sp).store(&CountTextEntries);
    g_nTextCalls.store(0);
    g_nTextEntries.store(0);
    RunPaired(state, *sp, str);
    const long long nFrames = static_cast<long long>(state.iterations()) * kStreamFrames;
    if (g_nTextCalls.load() != nFrames || g_nTextEntries.load() != nFrames * kEntriesPerTextFrame ||
        CClientSockTestAccess::RecvLen(*sp) != 0)
        state.SkipWithError("the list frames did not all reach the callback");
}

// ---- Garbage without any magic byte -------------------------------------------

void BM_RecvGarbage(benchmark::State& state) {
    const std::string& str = GarbageStream();
    std::shared_ptr<CClientSock> sp = CClientSock::Create();
    CClientSockTestAccess::DnsList(*sp).store(&CountDnsEntry);
    CClientSockTestAccess::TextList(*sp).store(&CountTextEntries);
    g_nDnsCalls.store(0);
    g_nTextCalls.store(0);
    RunPaired(state, *sp, str);
    // Garbage leaves at most the last three bytes held and reaches no handler.
    if (g_nDnsCalls.load() != 0 || g_nTextCalls.load() != 0 || CClientSockTestAccess::RecvLen(*sp) > 3)
        state.SkipWithError("garbage was taken for a unit or kept in the buffer");
}

// ---- The unit scanner alone -----------------------------------------------------

// One pass of the scanner over the whole stream; the complete units found.
long long ScanStream(const std::string& str) {
    CUnitScanner scanner(reinterpret_cast<const std::uint8_t*>(str.data()), static_cast<std::int32_t>(str.size()));
    long long nUnits = 0;
    for (;;) {
        const SScanUnit unit = scanner.Next();
        if (unit.eKind == EScanUnit::NeedMore)
            break;
        if (unit.eKind != EScanUnit::Skipped)
            ++nUnits;
    }
    return nUnits;
}

// As RunPaired, with the scanner's pass in place of the connection's; a pass
// that finds other than nExpected units fails the run.
void RunScanPaired(benchmark::State& state, const std::string& str, long long nExpected) {
    bool bCounted = true;
    RunPairedWith(state, str, [&] {
        const long long nUnits = ScanStream(str);
        benchmark::DoNotOptimize(nUnits);
        bCounted = bCounted && nUnits == nExpected;
    });
    if (!bCounted)
        state.SkipWithError("the scanner did not find every unit of the stream");
}

void BM_ScanRecords(benchmark::State& state) {
    RunScanPaired(state, RecordStream(), kStreamRecords);
}

void BM_ScanTextFrames(benchmark::State& state) {
    RunScanPaired(state, TextStream(), kStreamFrames);
}

void BM_ScanGarbage(benchmark::State& state) {
    RunScanPaired(state, GarbageStream(), 0);
}

constexpr double kMinTimeMemory = 0.2;

} // namespace

BENCHMARK(BM_RecvRecords)->MinTime(kMinTimeMemory)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecvTextFrames)->MinTime(kMinTimeMemory)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecvGarbage)->MinTime(kMinTimeMemory)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScanRecords)->MinTime(kMinTimeMemory)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScanTextFrames)->MinTime(kMinTimeMemory)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScanGarbage)->MinTime(kMinTimeMemory)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace tavrin::bench

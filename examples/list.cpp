// The device list, complete or reported as incomplete, on both framings.
//
// The library hands each entry to a callback on the connection's receive
// thread and never says that a list has ended (or broke off). This program
// shows the pattern a host uses to know that it holds the whole list:
//
//   1. ask the count on the same handle and framing;
//   2. request the list and collect the entries in the callback;
//   3. wait until that many entries arrived, or until no entry has arrived
//      for a while (the idle deadline): then the list is incomplete, because
//      the server died or dropped its reply half-way;
//   4. ask the count again: when it differs, the list changed while it was
//      read, and the host lists again.
//
//   list HOST PORT [--text | --binary] [--idle-ms N] [--quiet]
//
// Without --text or --binary both framings are listed, one after the other.
// Exit status: 0 every list complete, 1 a list incomplete or a request
// failed, 2 misuse, 3 log-on failed.
#include <tavrin/tavrin.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// One device as the host keeps it: copied out of the library's record,
// which is valid only during the callback.
struct SDevice {
    std::string strId;
    std::string strName;
    std::string strAddress;
};

// Collects the entries of one list. The callbacks run on the connection's
// receive thread; Wait runs on the host's thread.
class CListCollector {
public:
    void Begin(int32_t iExpected) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_vecDevices.clear();
        m_iExpected = iExpected;
        m_iServerCount = -1;
        m_bOpen = true;
        m_tLastEntry = std::chrono::steady_clock::now();
    }

    // Binary path: one device per call; iCount is the server's total.
    void AddDns(int32_t iCount, const NvsDnsInfo* pEntry) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (!m_bOpen || pEntry == nullptr)
            return;
        m_iServerCount = iCount;
        m_vecDevices.push_back(
            {pEntry->szId, pEntry->szName, std::string(pEntry->szAddrPart1) + "/" + pEntry->szAddrPart2});
        Touch();
    }

    // Text path: up to 8 entries per call; iCount says how many are filled.
    void AddText(int32_t iCount, const NvsTextEntry* pEntries) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (!m_bOpen || pEntries == nullptr)
            return;
        for (int32_t i = 0; i < iCount && i < 8; ++i)
            m_vecDevices.push_back({pEntries[i].szItem0, pEntries[i].szItem1, pEntries[i].szItem3});
        Touch();
    }

    // Waits until the expected number of entries arrived, or until iIdleMs
    // passed without a new one. Afterwards the collector takes no entries:
    // late ones of this list are ignored. Returns true when complete.
    bool Wait(int iIdleMs) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        while (static_cast<int32_t>(m_vecDevices.size()) < Expected()) {
            const auto tDeadline = m_tLastEntry + std::chrono::milliseconds(iIdleMs);
            if (std::chrono::steady_clock::now() >= tDeadline)
                break;
            m_Cond.wait_until(lock, tDeadline);
        }
        m_bOpen = false;
        return static_cast<int32_t>(m_vecDevices.size()) >= Expected();
    }

    // The count to wait for: the one asked before the list, or, on the
    // binary path, the total that the server put into its latest entry.
    int32_t Expected() const { return m_iServerCount >= 0 ? m_iServerCount : m_iExpected; }
    int32_t AskedCount() const { return m_iExpected; }
    std::vector<SDevice> Devices() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_vecDevices;
    }

private:
    void Touch() {
        m_tLastEntry = std::chrono::steady_clock::now();
        m_Cond.notify_all();
    }

    std::mutex m_Mutex;
    std::condition_variable m_Cond;
    std::vector<SDevice> m_vecDevices;
    int32_t m_iExpected = 0;
    int32_t m_iServerCount = -1;
    bool m_bOpen = false;
    std::chrono::steady_clock::time_point m_tLastEntry;
};

// The list callbacks are plain functions without a context argument: a host
// that lists on several connections at once gives each its own function.
CListCollector g_Collector;

void TAVRIN_CALL OnDnsEntry(int32_t iCount, NvsDnsInfo* pEntry) {
    g_Collector.AddDns(iCount, pEntry);
}

void TAVRIN_CALL OnTextEntries(int32_t iCount, NvsTextEntry* pEntries) {
    g_Collector.AddText(iCount, pEntries);
}

const char* FramingName(int32_t iProtocol) {
    return iProtocol == TAVRIN_PROTOCOL_BINARY ? "binary" : "text";
}

// Lists once on one framing. Returns 0 complete, 1 incomplete or failed.
int ListOnce(int32_t iTag, int32_t iProtocol, int iIdleMs, bool bQuiet) {
    const char* pszFraming = FramingName(iProtocol);
    int32_t iCount = 0;
    int32_t r = Tavrin_GetCount(iTag, "example", "list", &iCount, iProtocol);
    if (r != TAVRIN_OK) {
        std::printf("%s: count failed: %d (%s)\n", pszFraming, r, Tavrin_ResultText(r));
        return 1;
    }
    std::printf("%s: the server counts %d devices\n", pszFraming, iCount);

    // Open the collector before the request: entries may arrive before
    // Tavrin_GetList returns.
    g_Collector.Begin(iCount);
    r = Tavrin_GetList(iTag, "example", "list", 0, OnDnsEntry, OnTextEntries, iProtocol);
    if (r != TAVRIN_OK) {
        std::printf("%s: list request failed: %d (%s)\n", pszFraming, r, Tavrin_ResultText(r));
        return 1;
    }
    std::printf("%s: list requested\n", pszFraming);
    std::fflush(stdout);

    const bool bComplete = g_Collector.Wait(iIdleMs);
    const std::vector<SDevice> vecDevices = g_Collector.Devices();
    if (!bQuiet) {
        for (const SDevice& dev : vecDevices)
            std::printf("  %-10s %-14s %s\n", dev.strId.c_str(), dev.strName.c_str(), dev.strAddress.c_str());
    }
    if (!bComplete) {
        std::printf("%s: incomplete: %zu of %d entries, none for %d ms; the server stopped sending\n", pszFraming,
                    vecDevices.size(), g_Collector.Expected(), iIdleMs);
        return 1;
    }
    if (g_Collector.Expected() != g_Collector.AskedCount())
        std::printf("%s: the count changed from %d to %d while listing\n", pszFraming, g_Collector.AskedCount(),
                    g_Collector.Expected());

    // The same count afterwards: the list did not change while it was read.
    int32_t iAfter = 0;
    r = Tavrin_GetCount(iTag, "example", "list", &iAfter, iProtocol);
    if (r != TAVRIN_OK) {
        std::printf("%s: count after the list failed: %d (%s)\n", pszFraming, r, Tavrin_ResultText(r));
        return 1;
    }
    if (iAfter != static_cast<int32_t>(vecDevices.size())) {
        std::printf("%s: the list changed: %zu entries read, now %d devices\n", pszFraming, vecDevices.size(), iAfter);
        return 1;
    }
    std::printf("%s: complete: %zu of %d entries\n", pszFraming, vecDevices.size(), iAfter);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<int32_t> vecProtocols = {TAVRIN_PROTOCOL_TEXT, TAVRIN_PROTOCOL_BINARY};
    int iIdleMs = 5000; // the library's own reply wait
    bool bQuiet = false;
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s HOST PORT [--text | --binary] [--idle-ms N] [--quiet]\n", argv[0]);
        return 2;
    }
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--text") == 0)
            vecProtocols = {TAVRIN_PROTOCOL_TEXT};
        else if (std::strcmp(argv[i], "--binary") == 0)
            vecProtocols = {TAVRIN_PROTOCOL_BINARY};
        else if (std::strcmp(argv[i], "--quiet") == 0)
            bQuiet = true;
        else if (std::strcmp(argv[i], "--idle-ms") == 0 && i + 1 < argc)
            iIdleMs = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "%s: unknown argument %s\n", argv[0], argv[i]);
            return 2;
        }
    }

    if (Tavrin_Startup() != TAVRIN_OK) {
        std::fprintf(stderr, "socket library did not start\n");
        return 1;
    }
    const int32_t iTag = Tavrin_LogonServer(argv[1], std::atoi(argv[2]), 0);
    if (iTag < 0) {
        std::fprintf(stderr, "log-on to %s:%s failed\n", argv[1], argv[2]);
        Tavrin_Cleanup();
        return 3;
    }
    int iStatus = 0;
    for (int32_t iProtocol : vecProtocols)
        iStatus |= ListOnce(iTag, iProtocol, iIdleMs, bQuiet);
    // Log-off ends the deliveries: no callback runs after it has returned.
    Tavrin_LogoffServer(iTag);
    Tavrin_Cleanup();
    return iStatus;
}

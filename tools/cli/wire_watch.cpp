#include "wire_watch.h"

#include "wire_dump.h"

#include "tavrin/tavrin.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace tavrin::cli {

namespace {

// How many skipped bytes a failure line quotes.
constexpr std::size_t kQuoteBytes = 12;

struct CWatchState {
    std::mutex m_mutex; // guards the members below and every write to stderr
    WatchOptions m_options;
    std::uint64_t m_cbSkipped = 0;
    std::string m_strSkipStart; // the first bytes of the first skipped run
    std::uint64_t m_nReceived = 0;
    bool m_bClosed = false;
    // Between the library's "Close in" and "Close out": the library is
    // closing the socket itself (a time-out, a failed send, a log-off).
    bool m_bLibraryClosing = false;
    std::atomic<bool> m_bClosingOurselves{false};
};

CWatchState g_Watch;

void WriteLocked(std::string_view sv) {
    std::fwrite(sv.data(), 1, sv.size(), stderr);
    std::fflush(stderr);
}

void TAVRIN_CALL OnWire(int32_t iTag, int32_t iEvent, const uint8_t* pBytes, int32_t nBytes) {
    const std::size_t cb = nBytes > 0 ? static_cast<std::size_t>(nBytes) : 0;
    std::lock_guard<std::mutex> lock(g_Watch.m_mutex);
    if (iEvent == TAVRIN_WIRE_SKIPPED) {
        if (g_Watch.m_cbSkipped == 0)
            g_Watch.m_strSkipStart.assign(reinterpret_cast<const char*>(pBytes), cb < kQuoteBytes ? cb : kQuoteBytes);
        g_Watch.m_cbSkipped += cb;
    } else if (iEvent == TAVRIN_WIRE_RECEIVED) {
        ++g_Watch.m_nReceived;
    }
    if (!g_Watch.m_options.bWire && !g_Watch.m_options.bWireHex)
        return;
    const char* pszEvent = iEvent == TAVRIN_WIRE_SENT       ? "sent"
                           : iEvent == TAVRIN_WIRE_RECEIVED ? "received"
                           : iEvent == TAVRIN_WIRE_SKIPPED  ? "skipped"
                                                            : "event";
    const std::string strLabel = "wire #" + std::to_string(iTag) + " " + pszEvent;
    const bool bHex = g_Watch.m_options.bWireHex;
    WriteLocked(iEvent == TAVRIN_WIRE_SKIPPED ? wiredump::DescribeBytes(strLabel, pBytes, cb, bHex)
                                              : wiredump::DescribeUnit(strLabel, pBytes, cb, bHex));
}

// The socket's own lines come without a line feed: one line per text.
void TAVRIN_CALL OnDebugOutput(const char* pszText) {
    const std::string_view svText = pszText != nullptr ? pszText : "";
    std::lock_guard<std::mutex> lock(g_Watch.m_mutex);
    // The receive thread ends when the peer closes or resets the connection,
    // when the probe itself logs off, or when the library closes the socket
    // after a request went unanswered.
    if (svText.find("Close in") != std::string_view::npos)
        g_Watch.m_bLibraryClosing = true;
    else if (svText.find("Close out") != std::string_view::npos)
        g_Watch.m_bLibraryClosing = false;
    else if (svText.find("receive thread out") != std::string_view::npos && !g_Watch.m_bLibraryClosing &&
             !g_Watch.m_bClosingOurselves.load(std::memory_order_acquire))
        g_Watch.m_bClosed = true;
    if (!g_Watch.m_options.bTrace)
        return;
    WriteLocked(svText);
    if (svText.empty() || svText.back() != '\n')
        WriteLocked("\n");
}

} // namespace

void InstallWatch(const WatchOptions& options) {
    {
        std::lock_guard<std::mutex> lock(g_Watch.m_mutex);
        g_Watch.m_options = options;
    }
    Tavrin_SetWireTap(&OnWire);
    Tavrin_SetDebugOutput(&OnDebugOutput);
}

void UninstallWatch() {
    Tavrin_SetWireTap(nullptr);
    Tavrin_SetDebugOutput(nullptr);
}

void ResetWatch() {
    std::lock_guard<std::mutex> lock(g_Watch.m_mutex);
    g_Watch.m_cbSkipped = 0;
    g_Watch.m_strSkipStart.clear();
    g_Watch.m_nReceived = 0;
    // A close stays known: the server may have closed between the log-on
    // and the request, and the request then fails because of it.
}

void SetClosingOurselves(bool bClosing) {
    g_Watch.m_bClosingOurselves.store(bClosing, std::memory_order_release);
}

std::string WatchNotes() {
    std::lock_guard<std::mutex> lock(g_Watch.m_mutex);
    std::string strNotes;
    auto fnAdd = [&strNotes](const std::string& str) { strNotes += (strNotes.empty() ? "" : "; ") + str; };
    if (g_Watch.m_cbSkipped > 0)
        fnAdd("the server sent " + std::to_string(g_Watch.m_cbSkipped) +
              " bytes that are not this protocol (starts \"" + wiredump::VisibleText(g_Watch.m_strSkipStart) + "\")");
    else if (g_Watch.m_nReceived == 0)
        fnAdd("no unit arrived from the server");
    if (g_Watch.m_bClosed)
        fnAdd("the server closed the connection");
    return strNotes;
}

void WriteStderr(std::string_view svText) {
    std::lock_guard<std::mutex> lock(g_Watch.m_mutex);
    WriteLocked(svText);
}

} // namespace tavrin::cli

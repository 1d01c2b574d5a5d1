// The text reply handler: runs on the receive thread for every command frame.
#include "connection/client_sock.h"
#include "diag/trace_log.h"
#include "protocol/text_rules.h"

#include <cstring>

namespace tavrin {

namespace {
constexpr std::string_view kCmdEnd = "\n\n\n";
constexpr std::string_view kFieldSep = "\t";
} // namespace

// Shared text-command constants: the terminator and the field separator.
const std::string g_strCmdEnd(kCmdEnd);
const std::string g_strFieldSep(kFieldSep);

void CClientSock::HoldTextReply() {
    if (!m_bTextReplyHeld) {
        for (std::size_t i = 0; i < m_arrHeldFields.size(); ++i)
            m_arrHeldFields[i] = m_arrFields.GetAt(i);
        m_bTextReplyHeld = true;
    }
    platform::EventSet(m_hReplyEvent);
}

std::int32_t CClientSock::ProcessCommandF9EA(const std::uint8_t* pFrame, std::int32_t iLength) {
    if (iLength < wire::kFrameHeader) {
        g_TraceLog.WriteLog("ProcessCommandF9EA error 1");
        return -1;
    }
    // The body ends at the frame's end, or earlier at a NUL byte, and the
    // command ends before the first terminator.
    std::string_view svBody =
        wire::TextAt(pFrame + wire::kFrameHeader, static_cast<std::size_t>(iLength - wire::kFrameHeader));
    const std::size_t nEnd = svBody.find(kCmdEnd);
    if (nEnd != std::string_view::npos)
        svBody = svBody.substr(0, nEnd);

    NvsTextListCallback pfnList = nullptr;
    std::int32_t iEntries = 0;
    NvsTextEntry aEntries[kListEntriesMax];
    {
        std::unique_lock<std::mutex> lock(m_ReplyMutex);
        for (int i = 0; i < kFieldsCleared; ++i)
            m_arrFields.SetAt(static_cast<std::size_t>(i), std::string_view());
        SplitFields(svBody, kFieldSep, m_arrFields);
        if (m_arrFields.GetAt(0) != "REGISTER")
            return 0;
        const std::string& strKind = m_arrFields.GetAt(1);
        if (strKind == "NVSLIST") {
            pfnList = m_pfnTextList.load(std::memory_order_acquire);
            if (pfnList == nullptr)
                return -1;
            iEntries = ParseNumber(m_arrFields.GetAt(2));
            if (iEntries > kListEntriesMax) {
                lock.unlock();
                g_TraceLog.WriteLog("ProcessCommandF9EA error 2,num=" + IntToDecimal(iEntries));
                return -2;
            }
            if (iEntries != 0) {
                std::memset(aEntries, 0, sizeof aEntries);
                std::array<std::string_view, 6> arrItems;
                for (std::int32_t k = 0; k < iEntries; ++k) {
                    SplitItems(std::string_view(m_arrFields.GetAt(static_cast<std::size_t>(k) + 3)), ';', arrItems);
                    NvsTextEntry& e = aEntries[k];
                    CopyText(e.szItem0, sizeof e.szItem0, arrItems[0]);
                    CopyText(e.szItem1, sizeof e.szItem1, arrItems[1]);
                    e.iItem2 = ParseNumber(arrItems[2]);
                    CopyText(e.szItem3, sizeof e.szItem3, arrItems[3]);
                    CopyText(e.szItem4, sizeof e.szItem4, arrItems[4]);
                    e.iItem5 = ParseNumber(arrItems[5]);
                }
            }
        } else if (strKind == "NVSNUM") {
            m_iNvsCount = ParseNumber(m_arrFields.GetAt(2));
            if (!m_bCountHeld) {
                m_iHeldCount = m_iNvsCount;
                m_bCountHeld = true;
            }
            if (m_hCountEvent != nullptr)
                platform::EventSet(m_hCountEvent);
            HoldTextReply();
            return 0;
        } else {
            HoldTextReply();
            return 0;
        }
    }
    // A list reply: the host's callback runs without any lock held, so it may
    // call back into the library.
    if (iEntries == 0)
        pfnList(0, nullptr);
    else
        pfnList(iEntries, aEntries);
    return 0;
}

} // namespace tavrin

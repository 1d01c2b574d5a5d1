// The text reply handler: runs on the receive thread for every command frame.
#include "connection/client_sock.h"
#include "diag/trace_log.h"
#include "protocol/text_rules.h"

#include <cstring>

namespace tavrin {

namespace {

constexpr std::string_view kCmdEnd = "\n\n\n";
constexpr char kFieldSep = '\t';
constexpr char kItemSep = ';';

// Copies at most 31 bytes into a 32-byte text field that is already zero.
void PutItem(char* pDst, std::string_view sv) {
    CopySmall(pDst, sv.data(), sv.size() < 31 ? sv.size() : 31);
}

// Walks the ";"-separated items of one list entry.
class CItemReader {
public:
    explicit CItemReader(std::string_view sv) : m_p(sv.data()), m_pEnd(sv.data() + sv.size()) {}
    // The next item; once the entry is used up, empty items.
    std::string_view Next() {
        if (m_p == nullptr)
            return std::string_view();
        const char* pSep = FindByte(m_p, m_pEnd, kItemSep);
        const char* pItemEnd = pSep != nullptr ? pSep : m_pEnd;
        std::string_view sv(m_p, static_cast<std::size_t>(pItemEnd - m_p));
        m_p = pSep != nullptr ? pSep + 1 : nullptr;
        return sv;
    }

private:
    const char* m_p;
    const char* m_pEnd;
};

// Fills a zeroed record from one list entry: items 0, 1, 3 and 4 as texts,
// items 2 and 5 as numbers; missing items stay empty or 0.
void FillEntry(NvsTextEntry& e, std::string_view svEntry) {
    if (svEntry.empty())
        return;
    CItemReader items(svEntry);
    PutItem(e.szItem0, items.Next());
    PutItem(e.szItem1, items.Next());
    e.iItem2 = ParseNumber(items.Next());
    PutItem(e.szItem3, items.Next());
    PutItem(e.szItem4, items.Next());
    e.iItem5 = ParseNumber(items.Next());
}

} // namespace

// Shared text-command constants: the terminator and the field separator.
const std::string g_strCmdEnd(kCmdEnd);
const std::string g_strFieldSep(1, kFieldSep);

void CClientSock::HoldTextReply() {
    if (!m_bTextReplyHeld) {
        for (std::size_t i = 0; i < m_arrHeldFields.size(); ++i)
            m_arrHeldFields[i].assign(m_arrFields.GetAt(i));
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
        // Every command frame replaces the fields, a reply or not.
        m_arrFields.Assign(svBody, kFieldSep);
        if (m_arrFields.GetAt(0) != "REGISTER")
            return 0;
        const std::string_view svKind = m_arrFields.GetAt(1);
        if (svKind == "NVSLIST") {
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
                for (std::int32_t k = 0; k < iEntries; ++k)
                    FillEntry(aEntries[k], m_arrFields.GetAt(static_cast<std::size_t>(k) + 3));
            }
        } else if (svKind == "NVSNUM") {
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

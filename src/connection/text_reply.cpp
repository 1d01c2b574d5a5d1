// The text reply handler: runs on the receive thread for every command frame.
#include "connection/client_sock.h"
#include "diag/trace_log.h"
#include "protocol/text_rules.h"

#include <cstddef>
#include <cstring>

namespace tavrin {

namespace {

constexpr std::string_view kCmdEnd = "\n\n\n"; // AssignCommand cuts the command before it
constexpr char kFieldSep = '\t';
constexpr char kItemSep = ';';

static_assert(sizeof(NvsTextEntry) == 204 && offsetof(NvsTextEntry, szItem1) == 32 &&
                  offsetof(NvsTextEntry, iItem2) == 64 && offsetof(NvsTextEntry, szItem3) == 68 &&
                  offsetof(NvsTextEntry, iItem5) == 100 && offsetof(NvsTextEntry, iReserved) == 104 &&
                  offsetof(NvsTextEntry, szItem4) == 108 && offsetof(NvsTextEntry, abReserved) == 140,
              "a record is written field by field, every byte of it");

std::int32_t ItemNumber(const CFieldArray::SItem& item) {
    return ParseNumber(std::string_view(item.m_pText, item.m_nLength));
}

// Writes every byte of a record from list entry nField of the fields:
// items 0, 1, 3 and 4 as texts, items 2 and 5 as numbers, the rest zero.
// Missing items give empty texts and 0; a missing entry a zero record.
void FillEntry(NvsTextEntry& e, const CFieldArray& arrFields, std::size_t nField) {
    if (nField >= arrFields.GetCount()) {
        std::memset(&e, 0, sizeof e);
        return;
    }
    CFieldArray::CItemCursor items = arrFields.FieldItems(nField);
    // Each text is the next item cut to 31 bytes (an item may be read 32 bytes
    // from its start, as PutText32 does).
    auto fnText = [&items](char* pDst) {
        const CFieldArray::SItem item = items.Next();
        PutText32(pDst, item.m_pText, item.m_nLength);
    };
    fnText(e.szItem0);
    fnText(e.szItem1);
    e.iItem2 = ItemNumber(items.Next());
    fnText(e.szItem3);
    fnText(e.szItem4);
    e.iItem5 = ItemNumber(items.Next());
    e.iReserved = 0;
    std::memset(e.abReserved, 0, sizeof e.abReserved);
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

void CClientSock::ParseCommandFrame(const std::uint8_t* pFrame, std::int32_t iLength) {
    // The body ends at the frame's end, or earlier at a NUL byte, and the
    // command ends before the first terminator. Every command frame replaces
    // the fields, a reply or not. The field array belongs to the reader of
    // the stream (requests read the snapshot HoldTextReply takes under the
    // reply lock), so it is written without the lock: by whichever thread
    // holds the stream, the receive thread or a requester reading its own
    // reply.
    m_arrFields.AssignCommand(reinterpret_cast<const char*>(pFrame) + wire::kFrameHeader,
                              static_cast<std::size_t>(iLength - wire::kFrameHeader), kFieldSep, kItemSep);
}

bool CClientSock::ParsedFrameIsList() const {
    return m_arrFields.GetAt(0) == "REGISTER" && m_arrFields.GetAt(1) == "NVSLIST";
}

TextReplyResult CClientSock::ProcessCommandF9EA(const std::uint8_t* pFrame, std::int32_t iLength) {
    if (iLength < wire::kFrameHeader) {
        g_TraceLog.WriteLog("ProcessCommandF9EA error 1");
        return TextReplyResult::TooShort;
    }
    ParseCommandFrame(pFrame, iLength);
    return HandleParsedFrame();
}

TextReplyResult CClientSock::HandleParsedFrame() {
    if (m_arrFields.GetAt(0) != "REGISTER")
        return TextReplyResult::Handled;
    const std::string_view svKind = m_arrFields.GetAt(1);
    if (svKind == "NVSNUM") {
        std::lock_guard<std::mutex> lock(m_ReplyMutex);
        m_iNvsCount = ParseNumber(m_arrFields.GetAt(2));
        if (!m_bCountHeld) {
            m_iHeldCount = m_iNvsCount;
            m_bCountHeld = true;
        }
        if (m_hCountEvent != nullptr)
            platform::EventSet(m_hCountEvent);
        HoldTextReply();
        return TextReplyResult::Handled;
    }
    if (svKind != "NVSLIST") {
        std::lock_guard<std::mutex> lock(m_ReplyMutex);
        HoldTextReply();
        return TextReplyResult::Handled;
    }
    // A list reply touches no state shared with the requests: it needs no lock.
    const bool bTracked = m_ListTracker.Takes(false); // a list of Tavrin_GetListEx
    const NvsTextListCallback pfnList = m_pfnTextList.load(std::memory_order_acquire);
    if (pfnList == nullptr && !bTracked)
        return TextReplyResult::NoListTaker;
    const std::int32_t iEntries = ParseNumber(m_arrFields.GetAt(2));
    if (iEntries > kListEntriesMax) {
        g_TraceLog.WriteLog("ProcessCommandF9EA error 2,num=" + IntToDecimal(iEntries));
        return TextReplyResult::TooManyEntries;
    }
    // A list reply: the host's callback runs without any lock held, so it may
    // call back into the library.
    if (iEntries == 0) {
        if (bTracked)
            m_ListTracker.OnTextEntries(0, nullptr);
        else
            pfnList(0, nullptr);
        return TextReplyResult::Handled;
    }
    // All eight records, every byte written: entries as filled, the rest
    // (and all of them for a negative count) zero.
    NvsTextEntry aEntries[kListEntriesMax];
    for (std::int32_t k = 0; k < kListEntriesMax; ++k) {
        if (k < iEntries)
            FillEntry(aEntries[k], m_arrFields, static_cast<std::size_t>(k) + 3);
        else
            std::memset(&aEntries[k], 0, sizeof aEntries[k]);
    }
    if (bTracked)
        m_ListTracker.OnTextEntries(iEntries, aEntries);
    else
        pfnList(iEntries, aEntries);
    return TextReplyResult::Handled;
}

} // namespace tavrin

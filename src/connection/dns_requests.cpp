// Binary directory requests (records 205, 306, 307, 308) and list entries.
#include "connection/client_sock.h"
#include "diag/trace_log.h"
#include "protocol/device_map.h"
#include "protocol/text_rules.h"

#include <cstring>

namespace tavrin {

namespace {

using Record = std::array<std::uint8_t, wire::kDnsFixed>;

Record NewRequest(std::uint32_t dwCommand) {
    Record rec{};
    wire::PutU32(rec.data(), wire::kDnsMagic);
    wire::PutU32(rec.data() + wire::kDnsOffLength, wire::kDnsFixed);
    wire::PutU32(rec.data() + wire::kDnsOffCommand, dwCommand);
    return rec;
}

char* Slot(Record& rec, int iOffset) {
    return reinterpret_cast<char*>(rec.data() + iOffset);
}

std::string_view HostText(const char* psz) {
    return psz ? std::string_view(psz) : std::string_view();
}

// The two client texts of a request, at most 15 bytes of each.
void PutClients(Record& rec, std::string_view svClient1, std::string_view svClient2) {
    CopyText(Slot(rec, wire::kDnsOffClient1), wire::kDnsSlotWidth, svClient1.substr(0, 15));
    CopyText(Slot(rec, wire::kDnsOffClient2), wire::kDnsSlotWidth, svClient2.substr(0, 15));
}

} // namespace

// The synchronous exchange of the count, query and version requests: the
// record becomes the expected request, the wait is armed, the record sent,
// and the reply of this framing awaited. 0 with the reply, 107 (the socket
// is closed), 302 (no reply in time: the socket is closed too), or the
// result of a wait cut short (see ReplyMissing).
std::int32_t CClientSock::Exchange(const std::array<std::uint8_t, wire::kDnsFixed>& rec,
                                   std::vector<std::uint8_t>* pReply) {
    SetExpectedRequest(rec);
    ArmReplyWait();
    TakeStreamForRequest();
    if (SendUnit(rec.data(), wire::kDnsFixed) != 0)
        return TAVRIN_ERR_CONNECTION_LOST;
    if (const ReplyWait eWait = WaitDnsReply(ReplyWaitMs()); eWait != ReplyWait::Held)
        return ReplyMissing(eWait);
    *pReply = HeldDnsReply();
    return 0;
}

std::int32_t CClientSock::DnsGetCount(const char* pszClient1, const char* pszClient2, std::int32_t* piCount) {
    Record rec = NewRequest(wire::kCmdCount);
    PutClients(rec, HostText(pszClient1), HostText(pszClient2));
    std::vector<std::uint8_t> reply;
    if (const std::int32_t r = Exchange(rec, &reply); r != 0)
        return r;
    if (wire::GetU32(reply.data() + wire::kDnsOffCommand) != wire::kCmdCount)
        return TAVRIN_ERR_TIMEOUT;
    if (piCount != nullptr)
        *piCount = wire::GetI32(reply.data() + wire::kDnsOffValue);
    return 0;
}

std::int32_t CClientSock::DnsGetList(const char* pszClient1, const char* pszClient2, std::int32_t iListArg,
                                     DnsListCallback pfnList) {
    if (pfnList == nullptr)
        return TAVRIN_ERR_ARG;
    m_pfnDnsList.store(pfnList, std::memory_order_release);
    return SendDnsList(pszClient1, pszClient2, iListArg);
}

std::int32_t CClientSock::SendDnsList(const char* pszClient1, const char* pszClient2, std::int32_t iListArg) {
    // Built in a record of its own: the expected reply command stays as it was.
    Record rec = NewRequest(wire::kCmdList);
    PutClients(rec, HostText(pszClient1), HostText(pszClient2));
    wire::PutI32(rec.data() + wire::kDnsOffParam, iListArg);
    wire::PutI32(rec.data() + wire::kDnsOffParam + 4, wire::kListConstant);
    return SendUnit(rec.data(), wire::kDnsFixed);
}

std::int32_t CClientSock::CheckQueryDNS(const NvsDnsInfo* pInfo) {
    if (pInfo == nullptr)
        return TAVRIN_ERR_ARG;
    if (wire::FieldText(pInfo->szId, sizeof pInfo->szId).empty() &&
        wire::FieldText(pInfo->szName, sizeof pInfo->szName).empty())
        return TAVRIN_ERR_NO_DEVICE_KEY;
    return 0;
}

std::int32_t CClientSock::QueryDNS(NvsDnsInfo* pInfo) {
    if (pInfo == nullptr)
        return TAVRIN_ERR_ARG;
    Record rec = NewRequest(wire::kCmdQuery);
    const std::string_view svId = wire::FieldText(pInfo->szId, sizeof pInfo->szId);
    const std::string_view svName = wire::FieldText(pInfo->szName, sizeof pInfo->szName);
    if (!svId.empty()) {
        CopyText(Slot(rec, wire::kDnsOffParam), wire::kDnsParamWidth, svId);
    } else if (!svName.empty()) {
        CopyText(Slot(rec, wire::kDnsOffName), wire::kDnsSlotWidth, svName);
        for (int i = 0; i < wire::kDnsSlotWidth; ++i) {
            std::uint8_t& b = rec[static_cast<std::size_t>(wire::kDnsOffName + i)];
            if (b >= 'A' && b <= 'Z')
                b = static_cast<std::uint8_t>(b - 'A' + 'a');
        }
    } else {
        return TAVRIN_ERR_NO_DEVICE_KEY;
    }
    PutClients(rec, wire::FieldText(pInfo->szClient1, sizeof pInfo->szClient1),
               wire::FieldText(pInfo->szClient2, sizeof pInfo->szClient2));
    std::vector<std::uint8_t> reply;
    if (const std::int32_t r = Exchange(rec, &reply); r != 0)
        return r;
    if (wire::GetU32(reply.data() + wire::kDnsOffCommand) != wire::kCmdQuery ||
        wire::GetI32(reply.data() + wire::kDnsOffValue) != 1)
        return TAVRIN_ERR_NOT_FOUND;
    if (wire::GetU32(reply.data() + wire::kDnsOffLength) != static_cast<std::uint32_t>(wire::kDnsDeviceLength)) {
        g_TraceLog.Trace("[[QueryDNS] out----------------- not expect here", 9);
        return TAVRIN_ERR_NOT_FOUND;
    }
    MapDeviceEntry(reply.data(), pInfo);
    return 0;
}

std::int32_t CClientSock::DnsGetServerVersion(char* pszVersion) {
    Record rec = NewRequest(wire::kCmdVersion);
    std::vector<std::uint8_t> reply;
    if (const std::int32_t r = Exchange(rec, &reply); r != 0)
        return r;
    if (wire::GetU32(reply.data() + wire::kDnsOffCommand) != wire::kCmdVersion)
        return TAVRIN_ERR_TIMEOUT;
    if (pszVersion != nullptr)
        CopyText(pszVersion, 64, wire::TextAt(reply.data() + wire::kDnsFixed, reply.size() - wire::kDnsFixed));
    return 0;
}

void CClientSock::OnDnsListEntry(const std::uint8_t* pRecord, std::int32_t iLength) {
    const std::int32_t iCount = wire::GetI32(pRecord + wire::kDnsOffValue);
    const bool bTracked = m_ListTracker.Takes(true); // a list of Tavrin_GetListEx
    DnsListCallback pfn = m_pfnDnsList.load(std::memory_order_acquire);
    if ((pfn == nullptr && !bTracked) || iLength != wire::kDnsDeviceLength)
        return;
    // A zero record copied in (vector moves) rather than cleared with
    // memset, which compilers turn into a slow-starting string store here.
    static const NvsDnsInfo s_zeroEntry{};
    NvsDnsInfo entry;
    std::memcpy(&entry, &s_zeroEntry, sizeof entry);
    MapDeviceEntry(pRecord, &entry);
    if (bTracked)
        m_ListTracker.OnDnsEntry(iCount, &entry);
    else
        pfn(iCount, &entry);
    g_TraceLog.TraceLazy(0, [&] {
        return "get dns list count=" + SignedDecimal(iCount) + " id=" + std::string(entry.szId) +
               " time=" + std::string(entry.szTime);
    });
}

} // namespace tavrin

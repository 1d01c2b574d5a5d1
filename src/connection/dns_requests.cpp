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

// A request slot is filled with at most width-1 characters of the text.
void PutSlot(Record& rec, int iOffset, std::size_t cbWidth, std::size_t nMaxChars, std::string_view svText) {
    if (svText.size() > nMaxChars)
        svText = svText.substr(0, nMaxChars);
    CopyText(reinterpret_cast<char*>(rec.data() + iOffset), cbWidth, svText);
}

std::string_view HostText(const char* psz) {
    return psz ? std::string_view(psz) : std::string_view();
}

std::string_view FieldText(const char* pField, std::size_t cbWidth) {
    return wire::TextAt(reinterpret_cast<const std::uint8_t*>(pField), cbWidth);
}

void CopyCut(char* pDst, std::size_t cbWidth, std::size_t nMaxChars, std::string_view svText) {
    std::memset(pDst, 0, cbWidth);
    CopyText(pDst, nMaxChars + 1, svText);
}

} // namespace

// Copies at most nMaxChars bytes into a text field that is already zero.
static void PutText(char* pDst, std::size_t nMaxChars, std::string_view sv) {
    CopySmall(pDst, sv.data(), sv.size() < nMaxChars ? sv.size() : nMaxChars);
}

#ifdef TAVRIN_TEXT_SSE2
namespace {

// Bit i set where byte i of the 32 bytes at p equals c.
inline std::uint32_t Mask32(const std::uint8_t* p, char c) {
    const __m128i v = _mm_set1_epi8(c);
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, v))) |
           static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, v))) << 16;
}

// Length of the NUL-terminated text in a 32-byte slot (32 without a NUL).
inline std::size_t SlotLength(const std::uint8_t* p) {
    const std::uint32_t m = Mask32(p, 0);
    return m != 0 ? static_cast<std::size_t>(__builtin_ctz(m)) : 32;
}

} // namespace
#endif

void MapDeviceEntry(const std::uint8_t* pRecord, std::size_t cbLen, NvsDnsInfo* pInfo) {
    pInfo->dwInfo1 = wire::GetU32(pRecord + wire::kDnsOffInfo1);
    pInfo->dwInfo2 = wire::GetU32(pRecord + wire::kDnsOffInfo2);
    pInfo->dwInfo3 = wire::GetU32(pRecord + wire::kDnsOffInfo3);
#ifdef TAVRIN_TEXT_SSE2
    if (cbLen >= static_cast<std::size_t>(wire::kDnsDeviceLength)) {
        // Every slot read lies inside the 252-byte entry, so each text field
        // is written whole (text, then zero) with fixed 32-byte moves.
        auto cut = [](std::size_t n, std::size_t nMax) { return n < nMax ? n : nMax; };
        const std::uint8_t* pName = pRecord + wire::kDnsOffName;
        const std::uint8_t* pId = pRecord + wire::kDnsOffId;
        const std::uint8_t* pTime = pRecord + wire::kDnsOffTime;
        PutText32(pInfo->szTime, reinterpret_cast<const char*>(pTime), cut(SlotLength(pTime), 31));
        PutText32(pInfo->szId, reinterpret_cast<const char*>(pId), cut(SlotLength(pId), 31));
        // szId is 64 bytes wide: its second half is zeroed as well.
        std::memset(pInfo->szId + 32, 0, sizeof pInfo->szId - 32);
        PutText32(pInfo->szName, reinterpret_cast<const char*>(pName), cut(SlotLength(pName), 31));
        // The address: the text in its 64-byte slot, split at its first "/".
        const std::uint8_t* pAddr = pRecord + wire::kDnsOffParam;
        std::size_t nAddr = SlotLength(pAddr);
        if (nAddr == 32)
            nAddr = 32 + SlotLength(pAddr + 32);
        const std::uint64_t qSlash = (static_cast<std::uint64_t>(Mask32(pAddr + 32, '/')) << 32 | Mask32(pAddr, '/')) &
                                     (nAddr >= 64 ? ~0ull : (1ull << nAddr) - 1);
        if (qSlash == 0) {
            std::memset(pInfo->szAddrPart1, 0, sizeof pInfo->szAddrPart1);
            std::memset(pInfo->szAddrPart2, 0, sizeof pInfo->szAddrPart2);
        } else {
            const std::size_t nSlash = static_cast<std::size_t>(__builtin_ctzll(qSlash));
            PutText32(pInfo->szAddrPart1, reinterpret_cast<const char*>(pAddr), cut(nSlash, 15));
            PutText32(pInfo->szAddrPart2, reinterpret_cast<const char*>(pAddr + nSlash + 1),
                      cut(nAddr - nSlash - 1, 15));
        }
        return;
    }
#endif
    // Texts are read inside the record; the address inside its 64-byte slot,
    // so a slot without a NUL does not run on into the device entry behind it.
    auto text = [&](int iOffset, std::size_t cbSlot) {
        const std::size_t cbLeft = cbLen - static_cast<std::size_t>(iOffset);
        return wire::TextAt(pRecord + iOffset, cbSlot < cbLeft ? cbSlot : cbLeft);
    };
    ClearDeviceOutput(pInfo);
    PutText(pInfo->szTime, 31, text(wire::kDnsOffTime, wire::kDnsSlotWidth));
    PutText(pInfo->szId, 31, text(wire::kDnsOffId, wire::kDnsSlotWidth));
    const std::string_view svAddress = text(wire::kDnsOffParam, wire::kDnsParamWidth);
    const std::size_t nSlash = svAddress.find('/');
    if (nSlash != std::string_view::npos) {
        PutText(pInfo->szAddrPart1, 15, svAddress.substr(0, nSlash));
        PutText(pInfo->szAddrPart2, 15, svAddress.substr(nSlash + 1));
    }
    PutText(pInfo->szName, 31, text(wire::kDnsOffName, wire::kDnsSlotWidth));
}

void ClearDeviceOutput(NvsDnsInfo* pInfo) {
    std::memset(pInfo->szTime, 0, sizeof pInfo->szTime);
    std::memset(pInfo->szId, 0, sizeof pInfo->szId);
    std::memset(pInfo->szAddrPart1, 0, sizeof pInfo->szAddrPart1);
    std::memset(pInfo->szAddrPart2, 0, sizeof pInfo->szAddrPart2);
    std::memset(pInfo->szName, 0, sizeof pInfo->szName);
}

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
        return 107;
    if (const ReplyWait eWait = WaitDnsReply(ReplyWaitMs()); eWait != ReplyWait::Held)
        return ReplyMissing(eWait);
    *pReply = HeldDnsReply();
    return 0;
}

std::int32_t CClientSock::DnsGetCount(const char* pszClient1, const char* pszClient2, std::int32_t* piCount) {
    Record rec = NewRequest(wire::kCmdCount);
    PutSlot(rec, wire::kDnsOffClient1, wire::kDnsSlotWidth, 15, HostText(pszClient1));
    PutSlot(rec, wire::kDnsOffClient2, wire::kDnsSlotWidth, 15, HostText(pszClient2));
    std::vector<std::uint8_t> reply;
    if (const std::int32_t r = Exchange(rec, &reply); r != 0)
        return r;
    if (wire::GetU32(reply.data() + wire::kDnsOffCommand) != wire::kCmdCount)
        return 302;
    if (piCount != nullptr)
        *piCount = wire::GetI32(reply.data() + wire::kDnsOffValue);
    return 0;
}

std::int32_t CClientSock::DnsGetList(const char* pszClient1, const char* pszClient2, std::int32_t iListArg,
                                     DnsListCallback pfnList) {
    if (pfnList == nullptr)
        return -1;
    m_pfnDnsList.store(pfnList, std::memory_order_release);
    return SendDnsList(pszClient1, pszClient2, iListArg);
}

std::int32_t CClientSock::SendDnsList(const char* pszClient1, const char* pszClient2, std::int32_t iListArg) {
    // Built in a record of its own: the expected reply command stays as it was.
    Record rec = NewRequest(wire::kCmdList);
    PutSlot(rec, wire::kDnsOffClient1, wire::kDnsSlotWidth, 15, HostText(pszClient1));
    PutSlot(rec, wire::kDnsOffClient2, wire::kDnsSlotWidth, 15, HostText(pszClient2));
    wire::PutI32(rec.data() + wire::kDnsOffParam, iListArg);
    wire::PutI32(rec.data() + wire::kDnsOffParam + 4, wire::kListConstant);
    return SendUnit(rec.data(), wire::kDnsFixed);
}

std::int32_t CClientSock::CheckQueryDNS(const NvsDnsInfo* pInfo) {
    if (pInfo == nullptr)
        return -1;
    if (FieldText(pInfo->szId, sizeof pInfo->szId).empty() && FieldText(pInfo->szName, sizeof pInfo->szName).empty())
        return -1013;
    return 0;
}

std::int32_t CClientSock::QueryDNS(NvsDnsInfo* pInfo) {
    if (pInfo == nullptr)
        return -1;
    Record rec = NewRequest(wire::kCmdQuery);
    const std::string_view svId = FieldText(pInfo->szId, sizeof pInfo->szId);
    const std::string_view svName = FieldText(pInfo->szName, sizeof pInfo->szName);
    if (!svId.empty()) {
        PutSlot(rec, wire::kDnsOffParam, wire::kDnsParamWidth, 63, svId);
    } else if (!svName.empty()) {
        PutSlot(rec, wire::kDnsOffName, wire::kDnsSlotWidth, 31, svName);
        for (int i = 0; i < wire::kDnsSlotWidth; ++i) {
            std::uint8_t& b = rec[static_cast<std::size_t>(wire::kDnsOffName + i)];
            if (b >= 'A' && b <= 'Z')
                b = static_cast<std::uint8_t>(b - 'A' + 'a');
        }
    } else {
        return -1013;
    }
    PutSlot(rec, wire::kDnsOffClient1, wire::kDnsSlotWidth, 15, FieldText(pInfo->szClient1, sizeof pInfo->szClient1));
    PutSlot(rec, wire::kDnsOffClient2, wire::kDnsSlotWidth, 15, FieldText(pInfo->szClient2, sizeof pInfo->szClient2));
    std::vector<std::uint8_t> reply;
    if (const std::int32_t r = Exchange(rec, &reply); r != 0)
        return r;
    if (wire::GetU32(reply.data() + wire::kDnsOffCommand) != wire::kCmdQuery ||
        wire::GetI32(reply.data() + wire::kDnsOffValue) != 1)
        return -103;
    if (wire::GetU32(reply.data() + wire::kDnsOffLength) != static_cast<std::uint32_t>(wire::kDnsDeviceLength)) {
        g_TraceLog.Trace("[[QueryDNS] out----------------- not expect here", 9);
        return -103;
    }
    MapDeviceEntry(reply.data(), wire::kDnsDeviceLength, pInfo);
    return 0;
}

std::int32_t CClientSock::DnsGetServerVersion(char* pszVersion) {
    Record rec = NewRequest(wire::kCmdVersion);
    std::vector<std::uint8_t> reply;
    if (const std::int32_t r = Exchange(rec, &reply); r != 0)
        return r;
    if (wire::GetU32(reply.data() + wire::kDnsOffCommand) != wire::kCmdVersion)
        return 302;
    if (pszVersion != nullptr)
        CopyCut(pszVersion, 64, 63, wire::TextAt(reply.data() + wire::kDnsFixed, reply.size() - wire::kDnsFixed));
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
    MapDeviceEntry(pRecord, static_cast<std::size_t>(iLength), &entry);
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

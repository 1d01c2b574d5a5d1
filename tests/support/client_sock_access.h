// The one way tests, fuzz targets and benchmarks reach the private state of
// a connection and its socket: CClientSock and CTcpSocket name these structs
// as friends. Each member hands out one internal (a reference to a field, or
// a call of a private member function) under the internal's own name, so a
// test reads as the code it checks.
#pragma once

#include "connection/client_sock.h"
#include "net/tcp_socket.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tavrin {

struct CClientSockTestAccess {
    // ---- State ------------------------------------------------------------
    // The reassembly buffer and how many bytes it holds.
    static platform::CPageBuffer& RecvBuf(CClientSock& s) { return s.m_RecvBuf; }
    static std::int32_t& RecvLen(CClientSock& s) { return s.m_nRecvLen; }
    // The receive thread's field array and count (not the held copies).
    static CFieldArray& Fields(CClientSock& s) { return s.m_arrFields; }
    static std::int32_t& NvsCount(CClientSock& s) { return s.m_iNvsCount; }
    // The list callbacks of Tavrin_GetList, one per framing.
    static std::atomic<NvsTextListCallback>& TextList(CClientSock& s) { return s.m_pfnTextList; }
    static std::atomic<DnsListCallback>& DnsList(CClientSock& s) { return s.m_pfnDnsList; }
    static CTcpSocket& Socket(CClientSock& s) { return s.m_Socket; }

    // ---- Calls --------------------------------------------------------------
    static std::int32_t BuildFrame(CClientSock& s, const char* pBody, std::int32_t iBodyLength, std::uint8_t* pOut) {
        return s.BuildFrame(pBody, iBodyLength, pOut);
    }
    // Bytes as the receive thread hands them on.
    static void OnReceived(CClientSock& s, const char* pData, std::int32_t iCount) { s.OnReceived(pData, iCount); }
    static void ProcessDnsPacket(CClientSock& s, const std::uint8_t* pRecord, std::int32_t iLength) {
        s.ProcessDnsPacket(pRecord, iLength);
    }
    static TextReplyResult ProcessCommandF9EA(CClientSock& s, const std::uint8_t* pFrame, std::int32_t iLength) {
        return s.ProcessCommandF9EA(pFrame, iLength);
    }
    static void OnDnsListEntry(CClientSock& s, const std::uint8_t* pRecord, std::int32_t iLength) {
        s.OnDnsListEntry(pRecord, iLength);
    }
    static void ArmReplyWait(CClientSock& s) { s.ArmReplyWait(); }
    static void ArmCountWait(CClientSock& s) { s.ArmCountWait(); }
    static bool WaitReply(CClientSock& s, int iMilliseconds) { return s.WaitReply(iMilliseconds); }
    static std::int32_t WaitCount(CClientSock& s, int iMilliseconds) { return s.WaitCount(iMilliseconds); }
    static void SetExpectedRequest(CClientSock& s, const std::array<std::uint8_t, wire::kDnsFixed>& request) {
        s.SetExpectedRequest(request);
    }
    static std::uint32_t HeldDnsCommand(CClientSock& s) { return s.HeldDnsCommand(); }
    static std::vector<std::uint8_t> HeldDnsReply(CClientSock& s) { return s.HeldDnsReply(); }
    static std::string HeldTextField(CClientSock& s, std::size_t nIndex) { return s.HeldTextField(nIndex); }
    static std::int32_t HeldCount(CClientSock& s) { return s.HeldCount(); }

#ifdef TAVRIN_TEST_SEAMS
    // ---- Seams --------------------------------------------------------------
    // Called by a whole list between its count and its start.
    static std::function<void()>& AfterListCount(CClientSock& s) {
        return s.m_fnAfterListCount;
    }
#endif
};

struct CTcpSocketTestAccess {
#ifdef TAVRIN_TEST_SEAMS
    // Holds the connecting thread this long after it created the receive
    // thread (0: not at all).
    static int& HoldAfterThreadCreateMs(CTcpSocket& s) {
        return s.m_iHoldAfterThreadCreateMs;
    }
#endif
};

} // namespace tavrin

// The receive path: an arbitrary byte stream handed to OnReceived in
// arbitrary chunks, as the receive thread would hand it over.
//
// Input layout:
//   byte 0      flags: bits 0-1 the expected reply command (308, 306, 205,
//               none); bit 2 no text list callback; bit 3 no binary list
//               callback; bit 7 set: the stream is handed over 2^n times in
//               a row, n from bits 4-6 (to reach the 65535-byte limit with
//               small inputs)
//   byte 1      bits 0-3: k, the number of chunk sizes that follow
//   2k bytes    chunk sizes, 16-bit little-endian, each taken as 1 + v % 1460,
//               used in turn; with k = 0 every chunk is 1460 bytes
//   the rest    the stream
#include "client_sock_access.h"
#include "connection/client_sock.h"
#include "fuzz_support.h"

#include <algorithm>
#include <array>
#include <memory>
#include <sanitizer/asan_interface.h>
#include <vector>

namespace {

using tavrin::CClientSock;
using tavrin::CClientSockTestAccess;

constexpr int kMaxChunk = 1460;
constexpr std::size_t kMaxDelivered = 3u << 16; // bytes per input, repeats included: three buffers
constexpr std::uint32_t kExpected[4] = {308, 306, 205, 0};

std::shared_ptr<CClientSock> g_spSock;
std::uint8_t g_abZero[tavrin::kRecvBufSize] = {};

// Chunks are handed over from the end of one heap block of the largest chunk
// size, with the bytes in front of a shorter chunk poisoned: a read outside
// the chunk, before or behind it, is seen without an allocation per chunk.
class CChunkBuffer {
public:
    CChunkBuffer() : m_pBlock(new std::uint8_t[kMaxChunk]) {}
    const std::uint8_t* Fill(const std::uint8_t* pData, std::size_t n) {
        std::uint8_t* p = m_pBlock.get() + (kMaxChunk - n);
        ASAN_UNPOISON_MEMORY_REGION(m_pBlock.get(), kMaxChunk);
        std::memcpy(p, pData, n);
        ASAN_POISON_MEMORY_REGION(m_pBlock.get(), kMaxChunk - n);
        return p;
    }

private:
    std::unique_ptr<std::uint8_t[]> m_pBlock;
};
CChunkBuffer* g_pChunks = nullptr;

std::array<std::uint8_t, 176> RequestRecord(std::uint32_t dwCommand) {
    std::array<std::uint8_t, 176> rec{};
    auto put = [&](std::size_t nOff, std::uint32_t v) {
        rec[nOff] = static_cast<std::uint8_t>(v);
        rec[nOff + 1] = static_cast<std::uint8_t>(v >> 8);
        rec[nOff + 2] = static_cast<std::uint8_t>(v >> 16);
        rec[nOff + 3] = static_cast<std::uint8_t>(v >> 24);
    };
    if (dwCommand != 0) {
        put(0, 225);
        put(4, 176);
        put(8, dwCommand);
    }
    return rec;
}

FUZZ_NO_COVERAGE bool RangeIsZero(const std::uint8_t* p, std::int32_t iFrom, std::int32_t iTo) {
    return iTo <= iFrom || std::memcmp(p + iFrom, g_abZero, static_cast<std::size_t>(iTo - iFrom)) == 0;
}

// One chunk, and the part of the zero invariant that this chunk can disturb:
// only bytes below the end of what it wrote, or below what was held before
// when everything held was dropped, can have changed.
void Deliver(CClientSock& sock, const std::uint8_t* pChunk, std::int32_t iCount) {
    const std::int32_t iBefore = CClientSockTestAccess::RecvLen(sock);
    CClientSockTestAccess::OnReceived(sock, reinterpret_cast<const char*>(pChunk), iCount);
    const std::int32_t iDirtyEnd =
        iBefore + iCount > tavrin::kRecvBufHold ? std::max(iBefore, iCount) : iBefore + iCount;
    FUZZ_CHECK(CClientSockTestAccess::RecvLen(sock) >= 0 &&
               CClientSockTestAccess::RecvLen(sock) <= tavrin::kRecvBufHold);
    FUZZ_CHECK(CClientSockTestAccess::RecvLen(sock) <= iDirtyEnd);
    FUZZ_CHECK(
        RangeIsZero(CClientSockTestAccess::RecvBuf(sock).get(), CClientSockTestAccess::RecvLen(sock), iDirtyEnd));
    FUZZ_CHECK(CClientSockTestAccess::RecvBuf(sock)[tavrin::kRecvBufHold] == 0);
}

// What a request that was woken reads out of the held reply.
void ReadOut(CClientSock& sock) {
    const std::vector<std::uint8_t> reply = CClientSockTestAccess::HeldDnsReply(sock);
    FUZZ_CHECK(reply.size() >= 256);
    const std::uint32_t dwLen = fuzz::InputU32(reply.data() + 4);
    if (dwLen >= 176) {
        // A stored record is followed by at least one zero byte.
        FUZZ_CHECK(dwLen < reply.size());
        FUZZ_CHECK(fuzz::AllZero(reply.data() + dwLen, reply.size() - dwLen));
    }
    fuzz::TouchBytes(reply.data(), reply.size());
    for (std::size_t i = 0; i <= 8; ++i) {
        const std::string str = CClientSockTestAccess::HeldTextField(sock, i);
        FUZZ_CHECK(str.find('\t') == std::string::npos && str.find('\0') == std::string::npos);
        FUZZ_CHECK(str.size() <= 1440);
    }
    (void)CClientSockTestAccess::HeldCount(sock);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::CFuzzLog::Get().Open("receive");
    g_spSock = CClientSock::Create();
    g_pChunks = new CChunkBuffer;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t cbSize) {
    CClientSock& sock = *g_spSock;
    fuzz::CFuzzLog::Get().Tick();

    std::uint8_t bFlags = 0;
    std::vector<std::int32_t> vecSizes;
    std::size_t nPos = 0;
    if (cbSize >= 2) {
        bFlags = pData[0];
        const std::size_t k = pData[1] & 0x0F;
        nPos = 2;
        for (std::size_t i = 0; i < k && nPos + 2 <= cbSize; ++i, nPos += 2)
            vecSizes.push_back(1 + fuzz::InputU16(pData + nPos) % kMaxChunk);
    }
    if (vecSizes.empty())
        vecSizes.push_back(kMaxChunk);
    const std::uint8_t* pStream = pData + nPos;
    const std::size_t cbStream = cbSize - nPos;
    const std::size_t nRepeats = (bFlags & 0x80) ? std::size_t{1} << ((bFlags >> 4) & 7) : 1;

    CClientSockTestAccess::TextList(sock).store((bFlags & 4) ? nullptr : &fuzz::OnTextList);
    CClientSockTestAccess::DnsList(sock).store((bFlags & 8) ? nullptr : &fuzz::OnDnsList);
    CClientSockTestAccess::SetExpectedRequest(sock, RequestRecord(kExpected[bFlags & 3]));
    // As a request would before sending: no reply held, events cleared.
    CClientSockTestAccess::ArmReplyWait(sock);
    CClientSockTestAccess::ArmCountWait(sock);

    std::size_t nDelivered = 0, nSize = 0;
    for (std::size_t r = 0; r < nRepeats && cbStream > 0 && nDelivered < kMaxDelivered; ++r) {
        std::size_t nOff = 0;
        while (nOff < cbStream && nDelivered < kMaxDelivered) {
            const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(vecSizes[nSize]), cbStream - nOff);
            nSize = (nSize + 1) % vecSizes.size();
            Deliver(sock, g_pChunks->Fill(pStream + nOff, n), static_cast<std::int32_t>(n));
            nOff += n;
            nDelivered += n;
        }
    }

    ReadOut(sock);

    // Everything behind the held bytes is zero, up to the buffer's end.
    FUZZ_CHECK(RangeIsZero(CClientSockTestAccess::RecvBuf(sock).get(), CClientSockTestAccess::RecvLen(sock),
                           tavrin::kRecvBufSize));
    // A fresh buffer for the next input.
    std::memset(CClientSockTestAccess::RecvBuf(sock).get(), 0,
                static_cast<std::size_t>(CClientSockTestAccess::RecvLen(sock)));
    CClientSockTestAccess::RecvLen(sock) = 0;
    return 0;
}

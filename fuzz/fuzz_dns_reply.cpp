// The binary reply router on one arbitrary directory record, followed by the
// read-outs of a woken request and by the list-entry handler.
//
// Input layout:
//   bytes 0-3   the expected reply command (little-endian), as the last
//               request left it
//   the rest    the record; its length is what is left, 176 to 65711 bytes
//               (shorter rests are padded with zero bytes, longer ones cut)
#include "client_sock_access.h"
#include "connection/client_sock.h"
#include "fuzz_support.h"
#include "protocol/device_map.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

namespace {

using tavrin::CClientSock;
using tavrin::CClientSockTestAccess;

constexpr std::size_t kFixed = 176;
constexpr std::size_t kMaxRecord = 65711;
constexpr std::size_t kDevice = 252;

std::shared_ptr<CClientSock> g_spSock;

void PutU32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// The host record a query hands in, with its input fields and the ranges the
// library must leave alone filled with a pattern.
NvsDnsInfo PatternedInfo() {
    NvsDnsInfo info;
    std::memset(&info, 0xA5, sizeof info);
    std::memcpy(info.szClient1, "client-one", 11);
    std::memcpy(info.szClient2, "client-two", 11);
    return info;
}

bool AllBytes(const std::uint8_t* p, std::size_t n, std::uint8_t b) {
    return std::all_of(p, p + n, [b](std::uint8_t x) { return x == b; });
}

void CheckUntouched(const NvsDnsInfo& info) {
    FUZZ_CHECK(std::strcmp(info.szClient1, "client-one") == 0);
    FUZZ_CHECK(std::strcmp(info.szClient2, "client-two") == 0);
    FUZZ_CHECK(AllBytes(info.abReserved1, sizeof info.abReserved1, 0xA5));
    FUZZ_CHECK(AllBytes(info.abReserved2, sizeof info.abReserved2, 0xA5));
    FUZZ_CHECK(AllBytes(info.abReserved3, sizeof info.abReserved3, 0xA5));
    FUZZ_CHECK(AllBytes(info.abReserved4, sizeof info.abReserved4, 0xA5));
}

// The first cbMax characters of the text at nOff.
std::string TextPrefix(const std::uint8_t* pRecord, std::size_t nOff, std::size_t cbMax) {
    const auto* p = reinterpret_cast<const char*>(pRecord + nOff);
    return std::string(p, strnlen(p, cbMax));
}

// The mapping of a device entry, compared field by field. A 32-byte slot
// yields at most 31 characters, so only the slot itself decides them.
void CheckMapping(const std::uint8_t* pRecord, const NvsDnsInfo& info) {
    FUZZ_CHECK(TextPrefix(pRecord, 80, 31) == info.szName);
    FUZZ_CHECK(TextPrefix(pRecord, 188, 31) == info.szId);
    FUZZ_CHECK(TextPrefix(pRecord, 220, 31) == info.szTime);
    // The address text ends at its NUL or at the end of its 64-byte slot.
    const std::string strAddress = TextPrefix(pRecord, 112, 64);
    const std::size_t nSlash = strAddress.find('/');
    const std::string strPart1 =
        nSlash == std::string::npos ? std::string() : strAddress.substr(0, nSlash).substr(0, 15);
    const std::string strPart2 =
        nSlash == std::string::npos ? std::string() : strAddress.substr(nSlash + 1).substr(0, 15);
    FUZZ_CHECK(strPart1 == info.szAddrPart1);
    FUZZ_CHECK(strPart2 == info.szAddrPart2);
    FUZZ_CHECK(info.dwInfo1 == fuzz::InputU32(pRecord + 176));
    FUZZ_CHECK(info.dwInfo2 == fuzz::InputU32(pRecord + 180));
    FUZZ_CHECK(info.dwInfo3 == fuzz::InputU32(pRecord + 184));
}

// What the three waiting requests read from the held reply.
void ReadOut(CClientSock& sock) {
    const std::vector<std::uint8_t> reply = CClientSockTestAccess::HeldDnsReply(sock);
    FUZZ_CHECK(reply.size() >= 256);
    // The version request: the text behind the fixed part, cut to 63.
    char szVersion[64];
    const std::uint8_t* pText = reply.data() + kFixed;
    const std::size_t nText = strnlen(reinterpret_cast<const char*>(pText), reply.size() - kFixed);
    std::memset(szVersion, 0, sizeof szVersion);
    std::memcpy(szVersion, pText, std::min<std::size_t>(nText, 63));
    fuzz::TouchBytes(szVersion, sizeof szVersion);
    // The query request maps a device entry when the length field says 252;
    // whatever the field says, the mapping reads the first 252 bytes of the
    // held copy (at least 256 long).
    NvsDnsInfo info = PatternedInfo();
    tavrin::ClearDeviceOutput(&info); // as the query does before mapping
    tavrin::MapDeviceEntry(reply.data(), &info);
    fuzz::CheckDnsEntry(info);
    CheckUntouched(info);
    CheckMapping(reply.data(), info);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::CFuzzLog::Get().Open("dns_reply");
    g_spSock = CClientSock::Create();
    CClientSockTestAccess::DnsList(*g_spSock).store(&fuzz::OnDnsList);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t cbSize) {
    if (cbSize < 4)
        return 0;
    CClientSock& sock = *g_spSock;
    const std::uint32_t dwExpected = fuzz::InputU32(pData);
    const std::size_t cbRest = cbSize - 4;
    const std::size_t cbRecord = std::clamp(cbRest, kFixed, kMaxRecord);
    // Exactly as long as the record: a read behind it is seen.
    std::unique_ptr<std::uint8_t[]> pRecord(new std::uint8_t[cbRecord]());
    std::memcpy(pRecord.get(), pData + 4, std::min(cbRest, cbRecord));
    const std::uint32_t dwCommand = fuzz::InputU32(pRecord.get() + 8);

    std::array<std::uint8_t, 176> request{};
    PutU32(request.data(), 225);
    PutU32(request.data() + 4, 176);
    PutU32(request.data() + 8, dwExpected);
    CClientSockTestAccess::SetExpectedRequest(sock, request);
    CClientSockTestAccess::ArmReplyWait(sock);

    fuzz::g_nDnsListCalls = 0;
    CClientSockTestAccess::ProcessDnsPacket(sock, pRecord.get(), static_cast<std::int32_t>(cbRecord));
    // A list entry reaches the callback only with a device entry; nothing else
    // calls it.
    FUZZ_CHECK(fuzz::g_nDnsListCalls == (dwCommand == 307 && cbRecord == kDevice ? 1 : 0));

    const std::vector<std::uint8_t> reply = CClientSockTestAccess::HeldDnsReply(sock);
    if (dwCommand != 307 && dwCommand == dwExpected) {
        // Stored whole, and followed by zero bytes only.
        FUZZ_CHECK(reply.size() > cbRecord);
        FUZZ_CHECK(std::memcmp(reply.data(), pRecord.get(), cbRecord) == 0);
        FUZZ_CHECK(fuzz::AllZero(reply.data() + cbRecord, reply.size() - cbRecord));
    }
    ReadOut(sock);

    // The list-entry handler on the same bytes, whatever their command.
    fuzz::g_nDnsListCalls = 0;
    CClientSockTestAccess::OnDnsListEntry(sock, pRecord.get(), static_cast<std::int32_t>(cbRecord));
    FUZZ_CHECK(fuzz::g_nDnsListCalls == (cbRecord == kDevice ? 1 : 0));
    return 0;
}

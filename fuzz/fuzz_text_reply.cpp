// The text reply handler on one arbitrary command frame: the input is the
// frame, header included; its length is the input's size, at most 1460.
// The handler ignores the sequence field (bytes 4-5), so bit 0 of byte 4
// chooses here whether a text list callback is registered (1: none).
#include "client_sock_access.h"
#include "connection/client_sock.h"
#include "fuzz_support.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <vector>

namespace {

using tavrin::CClientSock;
using tavrin::CClientSockTestAccess;

constexpr std::size_t kMaxFrame = 1460;

std::shared_ptr<CClientSock> g_spSock;

// An independent reading of the command text, to compare the handler with:
// the body behind the 20-byte header up to a NUL, cut before the first
// "\n\n\n", split at every tab.
std::vector<std::string> ExpectedFields(const std::uint8_t* pFrame, std::size_t cbFrame) {
    std::string strBody;
    for (std::size_t i = 20; i < cbFrame && pFrame[i] != 0; ++i)
        strBody += static_cast<char>(pFrame[i]);
    const std::size_t nEnd = strBody.find("\n\n\n");
    if (nEnd != std::string::npos)
        strBody.resize(nEnd);
    std::vector<std::string> vec(1);
    for (char c : strBody) {
        if (c == '\t')
            vec.emplace_back();
        else
            vec.back() += c;
    }
    return vec;
}

std::string FieldOrEmpty(const std::vector<std::string>& vec, std::size_t n) {
    return n < vec.size() ? vec[n] : std::string();
}

// strtol in base 10, clamped to int32.
std::int32_t Number(const std::string& str) {
    const long lValue = std::strtol(str.c_str(), nullptr, 10);
    return static_cast<std::int32_t>(std::clamp<long>(lValue, INT32_MIN, INT32_MAX));
}

// The record the handler should have built from one list entry.
void CheckEntry(const NvsTextEntry& e, const std::string& strEntry) {
    std::vector<std::string> vecItems(1);
    for (char c : strEntry) {
        if (c == ';')
            vecItems.emplace_back();
        else
            vecItems.back() += c;
    }
    auto item = [&](std::size_t n) { return FieldOrEmpty(vecItems, n); };
    auto cut = [](const std::string& str) { return str.substr(0, 31); };
    FUZZ_CHECK(cut(item(0)) == e.szItem0);
    FUZZ_CHECK(cut(item(1)) == e.szItem1);
    FUZZ_CHECK(cut(item(3)) == e.szItem3);
    FUZZ_CHECK(cut(item(4)) == e.szItem4);
    FUZZ_CHECK(Number(item(2)) == e.iItem2);
    FUZZ_CHECK(Number(item(5)) == e.iItem5);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::CFuzzLog::Get().Open("text_reply");
    g_spSock = CClientSock::Create();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t cbSize) {
    CClientSock& sock = *g_spSock;
    fuzz::CFuzzLog::Get().Tick();

    const std::size_t cbFrame = std::min(cbSize, kMaxFrame);
    // The frame in a buffer of exactly its length: the handler must not read
    // behind it. (An empty input still gets a valid pointer.)
    std::unique_ptr<std::uint8_t[]> pFrame(new std::uint8_t[cbFrame == 0 ? 1 : cbFrame]);
    if (cbFrame > 0)
        std::memcpy(pFrame.get(), pData, cbFrame);
    const bool bNoCallback = cbFrame > 4 && (pData[4] & 1) != 0;

    CClientSockTestAccess::TextList(sock).store(bNoCallback ? nullptr : &fuzz::OnTextList);
    CClientSockTestAccess::ArmReplyWait(sock);
    CClientSockTestAccess::ArmCountWait(sock);

    fuzz::g_nTextListCalls = 0;
    const std::int32_t iResult = static_cast<std::int32_t>(
        CClientSockTestAccess::ProcessCommandF9EA(sock, pFrame.get(), static_cast<std::int32_t>(cbFrame)));
    FUZZ_CHECK(iResult == 0 || iResult == -1 || iResult == -2);
    FUZZ_CHECK(fuzz::g_nTextListCalls <= 1);
    if (cbFrame < 20)
        FUZZ_CHECK(iResult == -1 && fuzz::g_nTextListCalls == 0);
    if (iResult != 0)
        FUZZ_CHECK(fuzz::g_nTextListCalls == 0);
    if (bNoCallback)
        FUZZ_CHECK(fuzz::g_nTextListCalls == 0);

    // What a woken text request reads: the held fields. None holds a tab (the
    // separator) or a NUL (the end of the body), and none is longer than a
    // body can be.
    for (std::size_t i = 0; i <= 8; ++i) {
        const std::string str = CClientSockTestAccess::HeldTextField(sock, i);
        fuzz::TouchBytes(str.data(), str.size());
        FUZZ_CHECK(str.find('\t') == std::string::npos && str.find('\0') == std::string::npos);
        FUZZ_CHECK(str.size() <= kMaxFrame - 20);
        FUZZ_CHECK(str.find("\n\n\n") == std::string::npos);
    }

    if (cbFrame < 20)
        return 0;
    const std::vector<std::string> vecFields = ExpectedFields(pFrame.get(), cbFrame);
    const std::string strKind = FieldOrEmpty(vecFields, 1);
    if (vecFields[0] != "REGISTER") {
        FUZZ_CHECK(iResult == 0 && fuzz::g_nTextListCalls == 0);
    } else if (strKind == "NVSLIST") {
        const std::int32_t n = Number(FieldOrEmpty(vecFields, 2));
        if (bNoCallback) {
            FUZZ_CHECK(iResult == -1);
        } else if (n > 8) {
            FUZZ_CHECK(iResult == -2 && fuzz::g_nTextListCalls == 0);
        } else {
            FUZZ_CHECK(iResult == 0 && fuzz::g_nTextListCalls == 1 && fuzz::g_iTextListCount == n);
            for (std::int32_t k = 0; k < n; ++k)
                CheckEntry(fuzz::g_aTextListEntries[k], FieldOrEmpty(vecFields, static_cast<std::size_t>(k) + 3));
        }
    } else {
        // Any other reply is held for the woken request, field by field.
        FUZZ_CHECK(iResult == 0 && fuzz::g_nTextListCalls == 0);
        for (std::size_t i = 0; i < 8; ++i)
            FUZZ_CHECK(CClientSockTestAccess::HeldTextField(sock, i) == FieldOrEmpty(vecFields, i));
        if (strKind == "NVSNUM")
            FUZZ_CHECK(CClientSockTestAccess::HeldCount(sock) == Number(FieldOrEmpty(vecFields, 2)));
        else
            FUZZ_CHECK(CClientSockTestAccess::HeldCount(sock) == -1);
    }
    return 0;
}

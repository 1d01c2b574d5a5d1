// Helpers shared by the unit tests: little-endian byte builders of the tests'
// own (never the library's encoders), a recorder for the host callbacks, and
// a fixture that feeds a connection object directly, without sockets.
#pragma once

#include "client_sock_access.h"
#include "connection/client_sock.h"
#include "diag/trace_log.h"
#include "tavrin/tavrin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace unit {

using Bytes = std::vector<std::uint8_t>;

inline void AppendLE16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v & 0xFF));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

inline void AppendLE32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF));
}

inline void PutLE32(Bytes& b, std::size_t nOffset, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i)
        b[nOffset + i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF);
}

inline void PutText(Bytes& b, std::size_t nOffset, std::string_view sv) {
    std::memcpy(b.data() + nOffset, sv.data(), sv.size());
}

inline void Append(Bytes& b, const Bytes& more) {
    b.insert(b.end(), more.begin(), more.end());
}

inline void Append(Bytes& b, std::string_view sv) {
    b.insert(b.end(), sv.begin(), sv.end());
}

// A command frame: F1 F5 EA F5, sequence, frame length, ten reserved zero
// bytes, body length, body. The frame length may be given explicitly to build
// frames whose header lies; by default it is 20 + body length.
inline Bytes FrameBytes(std::string_view svBody, std::uint16_t wSeq = 0, int iFrameLength = -1) {
    Bytes b = {0xF1, 0xF5, 0xEA, 0xF5};
    AppendLE16(b, wSeq);
    AppendLE16(b, static_cast<std::uint16_t>(iFrameLength >= 0 ? iFrameLength : 20 + static_cast<int>(svBody.size())));
    b.insert(b.end(), 10, 0);
    AppendLE16(b, static_cast<std::uint16_t>(svBody.size()));
    Append(b, svBody);
    return b;
}

// A frame of exactly nTotal bytes carrying svBody, NUL-padded behind it.
inline Bytes PaddedFrame(std::string_view svBody, std::size_t nTotal) {
    std::string strBody(svBody);
    strBody.resize(nTotal - 20, '\0');
    return FrameBytes(strBody);
}

// A text list reply announcing one entry whose first item is svName: the
// handler reports it to the text list callback as "T1:<name>".
inline Bytes MarkerFrame(std::string_view svName) {
    std::string strBody = "REGISTER\tNVSLIST\t1\t";
    strBody += svName;
    strBody += "\n\n\n";
    return FrameBytes(strBody);
}

// A directory record of dwLength bytes, zero but for magic, length, command
// and value.
inline Bytes RecordBytes(std::uint32_t dwLength, std::uint32_t dwCommand, std::int32_t iValue = 0) {
    Bytes b(dwLength < 16 ? 16 : dwLength, 0);
    PutLE32(b, 0, 225);
    PutLE32(b, 4, dwLength);
    PutLE32(b, 8, dwCommand);
    PutLE32(b, 12, static_cast<std::uint32_t>(iValue));
    return b;
}

struct SDevice {
    std::string strName;
    std::string strAddress;
    std::string strId;
    std::string strTime;
    std::uint32_t dwInfo1 = 0;
    std::uint32_t dwInfo2 = 0;
    std::uint32_t dwInfo3 = 0;
};

// A 252-byte device reply: name at 80, address text at 112, the three values
// at 176/180/184, identifier at 188, time at 220. Texts are written as given
// (the caller keeps them inside their slots).
inline Bytes DeviceRecord(std::uint32_t dwCommand, std::int32_t iValue, const SDevice& dev) {
    Bytes b = RecordBytes(252, dwCommand, iValue);
    PutText(b, 80, dev.strName);
    PutText(b, 112, dev.strAddress);
    PutLE32(b, 176, dev.dwInfo1);
    PutLE32(b, 180, dev.dwInfo2);
    PutLE32(b, 184, dev.dwInfo3);
    PutText(b, 188, dev.strId);
    PutText(b, 220, dev.strTime);
    return b;
}

// The 176-byte request record whose command the router compares replies with.
inline std::array<std::uint8_t, 176> ExpectedRequest(std::uint32_t dwCommand) {
    Bytes b = RecordBytes(176, dwCommand);
    std::array<std::uint8_t, 176> arr{};
    std::memcpy(arr.data(), b.data(), arr.size());
    return arr;
}

// Records every call of the host's list callbacks, in order.
struct CListRecorder {
    // "D<count>:<name>" for a binary entry, "T<count>:<item 0 of entry 0>"
    // (or "T<count>:null" for a null record pointer) for a text reply.
    std::vector<std::string> m_vecEvents;
    std::vector<NvsDnsInfo> m_vecDnsEntries;
    std::vector<std::array<NvsTextEntry, 8>> m_vecTextEntries;

    void Clear() {
        m_vecEvents.clear();
        m_vecDnsEntries.clear();
        m_vecTextEntries.clear();
    }
};

inline CListRecorder g_Recorder;

inline void TAVRIN_CALL RecordDnsEntry(std::int32_t iCount, NvsDnsInfo* pEntry) {
    g_Recorder.m_vecEvents.push_back("D" + std::to_string(iCount) + ":" +
                                     (pEntry ? std::string(pEntry->szName) : "null"));
    NvsDnsInfo copy{};
    if (pEntry != nullptr)
        std::memcpy(&copy, pEntry, sizeof copy);
    g_Recorder.m_vecDnsEntries.push_back(copy);
}

inline void TAVRIN_CALL RecordTextList(std::int32_t iCount, NvsTextEntry* pEntries) {
    std::array<NvsTextEntry, 8> arr{};
    if (pEntries != nullptr)
        std::memcpy(arr.data(), pEntries, sizeof(NvsTextEntry) * arr.size());
    const std::string strFirst = pEntries ? std::string(arr[0].szItem0) : std::string("null");
    g_Recorder.m_vecEvents.push_back("T" + std::to_string(iCount) + ":" + strFirst);
    g_Recorder.m_vecTextEntries.push_back(arr);
}

// A private temporary directory, removed with everything in it at the end.
class CTempDir {
public:
    CTempDir() {
        std::random_device rd;
        const auto* pInfo = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string strName = "tavrin_unit_";
        if (pInfo != nullptr) {
            strName += pInfo->test_suite_name();
            strName += "_";
            strName += pInfo->name();
        }
        for (char& c : strName)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_'))
                c = '_';
        strName += "_" + std::to_string(rd()) + std::to_string(rd());
        m_path = std::filesystem::temp_directory_path() / strName;
        std::filesystem::create_directories(m_path);
    }
    ~CTempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;

    std::filesystem::path operator/(const std::string& strLeaf) const { return m_path / strLeaf; }
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// A text for test names and messages: control bytes written as escapes.
inline std::string Escaped(std::string_view sv) {
    static const char s_szHex[] = "0123456789ABCDEF";
    std::string strOut = "\"";
    for (char c : sv) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '\t')
            strOut += "\\t";
        else if (c == '\n')
            strOut += "\\n";
        else if (b < 0x20 || b >= 0x7F) {
            strOut += "\\x";
            strOut += s_szHex[b >> 4];
            strOut += s_szHex[b & 0xF];
        } else
            strOut += c;
    }
    return strOut + "\"";
}

inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fresh, unconnected connection object fed directly. The library's log file
// goes to a private temporary file for the duration of each test.
class CConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_Recorder.Clear();
        m_LogPath = m_TempDir / "trace.log";
        tavrin::g_TraceLog.SetLogPath(m_LogPath.string());
        m_spSock = tavrin::CClientSock::Create();
        ASSERT_NE(m_spSock, nullptr);
        ASSERT_EQ(tavrin::CClientSockTestAccess::RecvLen(*m_spSock), 0);
    }

    void TearDown() override {
        m_spSock.reset();
        // Closes the file so the temporary directory can go.
        tavrin::g_TraceLog.SetLogPath(m_LogPath.string());
    }

    // True when every byte from m_nRecvLen to the end of the buffer is zero
    // and the held length lies in 0..65535.
    ::testing::AssertionResult TailIsZero() const {
        const std::int32_t n = tavrin::CClientSockTestAccess::RecvLen(*m_spSock);
        if (n < 0 || n > 65535)
            return ::testing::AssertionFailure() << "m_nRecvLen out of range: " << n;
        const std::uint8_t* p = tavrin::CClientSockTestAccess::RecvBuf(*m_spSock).get();
        for (std::int32_t i = n; i < 65536; ++i)
            if (p[i] != 0)
                return ::testing::AssertionFailure()
                       << "byte " << i << " behind the held " << n << " bytes is " << static_cast<int>(p[i]);
        return ::testing::AssertionSuccess();
    }

    // Hands the bytes to OnReceived in chunks of at most nChunk bytes and
    // checks the zero tail after every chunk.
    void Feed(const Bytes& b, std::size_t nChunk = 1460) {
        for (std::size_t nPos = 0; nPos < b.size(); nPos += nChunk) {
            const std::size_t n = std::min(nChunk, b.size() - nPos);
            tavrin::CClientSockTestAccess::OnReceived(*m_spSock, reinterpret_cast<const char*>(b.data() + nPos),
                                                      static_cast<std::int32_t>(n));
            EXPECT_TRUE(TailIsZero()) << "after a chunk ending at byte " << nPos + n;
        }
    }

    // Hands one complete frame to the text reply handler directly.
    tavrin::TextReplyResult Process(const Bytes& frame) {
        return tavrin::CClientSockTestAccess::ProcessCommandF9EA(*m_spSock, frame.data(),
                                                                 static_cast<std::int32_t>(frame.size()));
    }

    void RegisterListCallbacks() {
        tavrin::CClientSockTestAccess::DnsList(*m_spSock).store(&RecordDnsEntry);
        tavrin::CClientSockTestAccess::TextList(*m_spSock).store(&RecordTextList);
    }

    // The bytes held at the front of the reassembly buffer.
    Bytes HeldBytes() const {
        const std::uint8_t* p = tavrin::CClientSockTestAccess::RecvBuf(*m_spSock).get();
        return Bytes(p, p + tavrin::CClientSockTestAccess::RecvLen(*m_spSock));
    }

    CTempDir m_TempDir;
    std::filesystem::path m_LogPath;
    std::shared_ptr<tavrin::CClientSock> m_spSock;
};

} // namespace unit

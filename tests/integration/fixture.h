// Shared fixture: a scripted peer on 127.0.0.1 and a library started against it.
#pragma once

#include "connection/client_sock.h"
#include "diag/trace_log.h"
#include "tavrin/tavrin.h"
#include "test_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::test {

// Collects what the library hands to the debugger output.
class CDebugCapture {
public:
    // Copies the text into a string, so the pointer is needed only during the call. The lock
    // allows calls from several threads at once.
    static void TAVRIN_CALL Receive(const char* pszText) {
        std::lock_guard<std::mutex> lock(Mutex());
        Lines().push_back(pszText);
    }
    // Swaps the list out under the lock: the caller gets each line once, and lines that arrive
    // later go to the next call.
    static std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(Mutex());
        std::vector<std::string> v;
        v.swap(Lines());
        return v;
    }
    // Matches whole lines, not parts of them, and leaves the collected lines in place.
    static bool Contains(const std::string& strLine) {
        std::lock_guard<std::mutex> lock(Mutex());
        for (const auto& s : Lines())
            if (s == strLine)
                return true;
        return false;
    }

private:
    // A function-local static is created on first use, even when threads race for it. Hold this
    // mutex around each use of the list below.
    static std::mutex& Mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& Lines() {
        static std::vector<std::string> v;
        return v;
    }
};

// Only builds a name, from the clock and the thread, and creates no file.
inline std::string TempPath(const std::string& strStem) {
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return (std::filesystem::temp_directory_path() /
            (strStem + "-" + std::to_string(now) + "-" +
             std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id()))))
        .string();
}

class PeerTest : public ::testing::Test {
protected:
    // The log path is set before the startup so that startup messages already go there. A failed
    // assertion here skips the test body, but the teardown still runs.
    void SetUp() override {
        m_strLogPath = TempPath("tavrin-test-log");
        g_TraceLog.SetLogPath(m_strLogPath);
        ASSERT_EQ(Tavrin_Startup(), 0);
        ASSERT_TRUE(StartPeer());
    }
    // Derived fixtures can override this to start the peer in another way.
    virtual bool StartPeer() { return m_Peer.Start(); }
    // The library is shut down before the peer stops, so it does not see its server vanish. The
    // error code keeps a missing log file from throwing.
    void TearDown() override {
        Tavrin_SetDebugOutput(nullptr);
        Tavrin_Cleanup();
        m_Peer.Stop();
        std::error_code ec;
        std::filesystem::remove(m_strLogPath, ec);
    }
    std::int32_t Logon(std::uint8_t bAllowDuplicate = 0) {
        return Tavrin_LogonServer("127.0.0.1", m_Peer.Port(), bAllowDuplicate);
    }
    // Logs on and waits until the peer has the connection.
    std::int32_t LogonReady() {
        // Taken before the log-on; otherwise the wait below could miss the new connection or wait
        // for one too many.
        std::size_t n = m_Peer.ConnectionCount();
        std::int32_t iTag = Logon(1);
        EXPECT_GE(iTag, 0);
        EXPECT_TRUE(m_Peer.WaitForConnections(n + 1));
        return iTag;
    }

    CTestPeer m_Peer;
    std::string m_strLogPath;
};

// A port on 127.0.0.1 where nothing listens (bound once, then released).
inline std::uint16_t ClosedPort() {
    CTestPeer peer;
    peer.Start();
    std::uint16_t w = peer.Port();
    peer.Stop();
    return w;
}

inline std::string BodyOf(const Unit& u) {
    return u.Body();
}

// Answers every count request, on either framing, with iValue.
inline CTestPeer::Responder CountingResponder(std::int32_t iValue) {
    return [iValue](std::size_t, const Unit& u) {
        // Text requests are recognized by their command word, binary ones by number 306. Others
        // get an empty reply.
        if (u.bFrame)
            return u.Body().find("GETNVSHOSTNUM") != std::string::npos
                       ? TextReply({"REGISTER", "NVSNUM", std::to_string(iValue)})
                       : Bytes();
        return u.Command() == 306 ? Record(306, iValue) : Bytes();
    };
}

} // namespace tavrin::test

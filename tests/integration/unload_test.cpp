// The library as a plugin: a host loads it, uses it from a worker thread,
// cleans up and unloads it, and a second load starts afresh. This program
// does not link the library; it loads the build's libtavrin by path.
#include "dll_loader.h"
#include "server_net.h"
#include "tavrin/tavrin.h"
#include "units.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#ifndef TAVRIN_LIBRARY_FILE
#error "TAVRIN_LIBRARY_FILE names the library to load"
#endif

namespace {

namespace plat = tavrin::platform;
namespace srv = tavrin::platform::server;
using tavrin::test::Bytes;
using tavrin::wintest::CDllLoader;

struct CApi {
    decltype(&Tavrin_Startup) m_pfnStartup = nullptr;
    decltype(&Tavrin_Cleanup) m_pfnCleanup = nullptr;
    decltype(&Tavrin_LogonServer) m_pfnLogonServer = nullptr;
    decltype(&Tavrin_GetCount) m_pfnGetCount = nullptr;
    decltype(&Tavrin_LogoffServer) m_pfnLogoffServer = nullptr;

    bool Bind(const CDllLoader& dll) {
        m_pfnStartup = reinterpret_cast<decltype(m_pfnStartup)>(dll.Find("Tavrin_Startup"));
        m_pfnCleanup = reinterpret_cast<decltype(m_pfnCleanup)>(dll.Find("Tavrin_Cleanup"));
        m_pfnLogonServer = reinterpret_cast<decltype(m_pfnLogonServer)>(dll.Find("Tavrin_LogonServer"));
        m_pfnGetCount = reinterpret_cast<decltype(m_pfnGetCount)>(dll.Find("Tavrin_GetCount"));
        m_pfnLogoffServer = reinterpret_cast<decltype(m_pfnLogoffServer)>(dll.Find("Tavrin_LogoffServer"));
        return m_pfnStartup && m_pfnCleanup && m_pfnLogonServer && m_pfnGetCount && m_pfnLogoffServer;
    }
};

// Serves one connection of the listener: answers its binary count request
// with 7 and reads on until the library closes the connection.
void ServeOneCount(plat::SocketHandle hListen) {
    const plat::SocketHandle h = srv::AcceptTimeout(hListen, 5000);
    if (h == plat::kInvalidSocket)
        return;
    char ab[4096];
    int nHave = 0;
    bool bAnswered = false;
    for (int i = 0; i < 1000; ++i) { // bounded: at most 1000 reads of at most 10 s each
        const int n = srv::RecvTimeout(h, ab + nHave, static_cast<int>(sizeof ab) - nHave, 10000);
        if (n <= 0)
            break;
        nHave += n;
        if (!bAnswered && nHave >= 176) {
            const Bytes reply = tavrin::test::Record(306, 7);
            srv::SendAll(h, reinterpret_cast<const char*>(reply.data()), reply.size());
            bAnswered = true;
        }
        if (nHave > 2048)
            nHave = 0;
    }
    srv::CloseSocket(h);
}

std::size_t TaskCount() {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

} // namespace

// A receive thread whose connection was logged off waits for the next
// log-on (Linux). A host that unloads the library without a clean-up must
// not keep it: the unload ends it, or it would run code that is gone (and
// crash the process when its wait ends, about a second later).
TEST(LibraryUnload, AWaitingReceiveThreadEndsWithTheUnload) {
    const char* pszLibrary = TAVRIN_LIBRARY_FILE;
    ASSERT_FALSE(CDllLoader::IsMapped(pszLibrary)) << "this program must not link " << pszLibrary;
    std::uint16_t wPort = 0;
    const plat::SocketHandle hListen = srv::ListenLoopback(0, 8, &wPort);
    ASSERT_NE(hListen, plat::kInvalidSocket);
    // A thread started and ended first: a runtime that starts a helper of
    // its own with the first thread (the thread sanitizer does) has it now.
    std::thread([] {}).join();
    const std::size_t nBefore = TaskCount();
    {
        CDllLoader dll;
        ASSERT_TRUE(dll.Load(pszLibrary)) << dll.LastError();
        CApi api;
        ASSERT_TRUE(api.Bind(dll));
        ASSERT_EQ(api.m_pfnStartup(), 0);
        // The connect completes in the listener's backlog.
        const std::int32_t iTag = api.m_pfnLogonServer("127.0.0.1", wPort, 0);
        ASSERT_GE(iTag, 0);
        EXPECT_EQ(api.m_pfnLogoffServer(iTag), 0);
        EXPECT_EQ(TaskCount(), nBefore + 1) << "the receive thread waits for the next log-on";
        EXPECT_TRUE(dll.Unload());
    }
    EXPECT_FALSE(CDllLoader::IsMapped(pszLibrary));
    EXPECT_EQ(TaskCount(), nBefore) << "a thread of the library outlived its unload";
    // Past the waiting thread's own time: the process is still here.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(TaskCount(), nBefore);
    srv::CloseSocket(hListen);
}

// A request's reply wait, made on a worker thread, must not pin the library:
// after the clean-up and the unload, and once the worker has ended, none of
// it is left in the process, and a new load starts with tag 0 again.
TEST(LibraryUnload, AfterARequestFromAWorkerTheLibraryUnloadsAndReloadsAfresh) {
    const char* pszLibrary = TAVRIN_LIBRARY_FILE;
    ASSERT_FALSE(CDllLoader::IsMapped(pszLibrary)) << "this program must not link " << pszLibrary;
    std::uint16_t wPort = 0;
    const plat::SocketHandle hListen = srv::ListenLoopback(0, 8, &wPort);
    ASSERT_NE(hListen, plat::kInvalidSocket);
    std::thread server(ServeOneCount, hListen);

    {
        CDllLoader dll;
        ASSERT_TRUE(dll.Load(pszLibrary)) << dll.LastError();
        ASSERT_TRUE(CDllLoader::IsMapped(pszLibrary));
        CApi api;
        ASSERT_TRUE(api.Bind(dll));
        ASSERT_EQ(api.m_pfnStartup(), 0);

        // The worker logs on and asks, then stays alive until the library is gone.
        std::mutex mutex;
        std::condition_variable cond;
        bool bAsked = false, bMayEnd = false;
        std::int32_t iTag = -9, iResult = -9, iCount = 0;
        std::thread worker([&] {
            iTag = api.m_pfnLogonServer("127.0.0.1", wPort, 0);
            if (iTag >= 0)
                iResult = api.m_pfnGetCount(iTag, "", "", &iCount, TAVRIN_PROTOCOL_BINARY);
            std::unique_lock<std::mutex> lock(mutex);
            bAsked = true;
            cond.notify_all();
            cond.wait_for(lock, std::chrono::seconds(30), [&] { return bMayEnd; });
        });
        {
            std::unique_lock<std::mutex> lock(mutex);
            EXPECT_TRUE(cond.wait_for(lock, std::chrono::seconds(20), [&] { return bAsked; }));
        }
        EXPECT_EQ(iTag, 0);
        EXPECT_EQ(iResult, 0);
        EXPECT_EQ(iCount, 7);
        EXPECT_EQ(api.m_pfnCleanup(), 0);
        EXPECT_TRUE(dll.Unload());
        {
            std::lock_guard<std::mutex> lock(mutex);
            bMayEnd = true;
        }
        cond.notify_all();
        worker.join();
    }
    server.join();
    EXPECT_FALSE(CDllLoader::IsMapped(pszLibrary)) << "the library stayed loaded after the unload and the worker's end";

    // A fresh copy: its tag counter starts again. The connect completes in
    // the listener's backlog.
    CDllLoader dll;
    ASSERT_TRUE(dll.Load(pszLibrary)) << dll.LastError();
    CApi api;
    ASSERT_TRUE(api.Bind(dll));
    ASSERT_EQ(api.m_pfnStartup(), 0);
    EXPECT_EQ(api.m_pfnLogonServer("127.0.0.1", wPort, 0), 0) << "the first tag of a new load";
    EXPECT_EQ(api.m_pfnCleanup(), 0);
    EXPECT_TRUE(dll.Unload());
    srv::CloseSocket(hListen);
}

// What an idle receive thread and a request's reply wait sleep on: the
// receive waiter (socket readability plus a wake-up) and the reply wait that
// also wakes on the socket's bytes, on a real loopback pair. Also the page
// memory that the receive blocks come from.
#include "platform/platform.h"
#include "server_net.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

namespace plat = tavrin::platform;
namespace srv = tavrin::platform::server;
using Clock = std::chrono::steady_clock;

std::uint32_t Loopback() {
    return plat::InetAddr("127.0.0.1");
}

// The library's client socket and the accepted server end.
class CReceiveWaitTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::uint16_t wPort = 0;
        m_hListen = srv::ListenLoopback(0, 4, &wPort);
        ASSERT_NE(m_hListen, plat::kInvalidSocket);
        m_hClient = plat::SocketCreate();
        ASSERT_NE(m_hClient, plat::kInvalidSocket);
        // The connect runs in the background until the check sees it through.
        if (plat::SocketConnect(m_hClient, Loopback(), wPort) != 0) {
            ASSERT_EQ(plat::LastSocketError(), plat::kErrWouldBlock);
            bool bWrite = false, bExcept = false;
            ASSERT_EQ(plat::SocketSelectWriteExcept(m_hClient, 5000, nullptr, &bWrite, &bExcept, nullptr), 1);
            ASSERT_TRUE(bWrite);
        }
        ASSERT_EQ(plat::SocketSetBlocking(m_hClient), 0);
        m_hServer = srv::AcceptTimeout(m_hListen, 5000);
        ASSERT_NE(m_hServer, plat::kInvalidSocket);
        m_hWaiter = plat::RecvWaiterCreate(m_hClient);
        ASSERT_NE(m_hWaiter, nullptr);
        m_hEvent = plat::EventCreate("reply");
        ASSERT_NE(m_hEvent, nullptr);
    }
    void TearDown() override {
        plat::EventClose(m_hEvent);
        plat::RecvWaiterClose(m_hWaiter);
        if (m_hClient != plat::kInvalidSocket)
            plat::SocketClose(m_hClient);
        CloseServerEnd();
        if (m_hListen != plat::kInvalidSocket)
            srv::CloseSocket(m_hListen);
    }
    void CloseServerEnd() {
        if (m_hServer != plat::kInvalidSocket)
            srv::CloseSocket(m_hServer);
        m_hServer = plat::kInvalidSocket;
    }
    void PeerSends(const char* psz) { ASSERT_EQ(srv::SendAll(m_hServer, psz, std::strlen(psz)), 0); }

    plat::SocketHandle m_hListen = plat::kInvalidSocket;
    plat::SocketHandle m_hClient = plat::kInvalidSocket;
    plat::SocketHandle m_hServer = plat::kInvalidSocket;
    plat::RecvWaiterHandle m_hWaiter = nullptr;
    plat::EventHandle m_hEvent = nullptr;
};

// ---- The receive thread's wait ------------------------------------------------

TEST_F(CReceiveWaitTest, WaiterSleepsUntilWokenAndStaysWoken) {
    std::atomic<bool> bReturned{false};
    plat::RecvWaitResult eFirst = plat::RecvWaitResult::Failed;
    std::thread waiter([&] {
        eFirst = plat::RecvWaiterWait(m_hWaiter);
        bReturned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(bReturned) << "an idle socket must keep the waiter asleep";
    plat::RecvWaiterWake(m_hWaiter);
    waiter.join();
    EXPECT_EQ(eFirst, plat::RecvWaitResult::Woken);
    // Close's wake-up is not used up: the receive thread may check its flag
    // only after a later wait, and that one must not sleep.
    EXPECT_EQ(plat::RecvWaiterWait(m_hWaiter), plat::RecvWaitResult::Woken);
    PeerSends("x");
    EXPECT_EQ(plat::RecvWaiterWait(m_hWaiter), plat::RecvWaitResult::Woken);
}

TEST_F(CReceiveWaitTest, WaiterReportsBytesAndThePeersEnd) {
    std::thread peer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        PeerSends("abc");
    });
    EXPECT_EQ(plat::RecvWaiterWait(m_hWaiter), plat::RecvWaitResult::Readable);
    peer.join();
    char ac[16];
    EXPECT_EQ(plat::SocketRecv(m_hClient, ac, sizeof ac), 3);

    CloseServerEnd();
    EXPECT_EQ(plat::RecvWaiterWait(m_hWaiter), plat::RecvWaitResult::Readable);
    EXPECT_EQ(plat::SocketRecv(m_hClient, ac, sizeof ac), 0) << "the end follows the readiness report";
}

TEST(RecvWaiter, NoSocketGivesNoWaiterAndNullIsHarmless) {
    EXPECT_EQ(plat::RecvWaiterCreate(plat::kInvalidSocket), nullptr);
    EXPECT_EQ(plat::RecvWaiterWait(nullptr), plat::RecvWaitResult::Failed);
    plat::RecvWaiterWake(nullptr);
    plat::RecvWaiterClose(nullptr);
}

// ---- The reply wait -------------------------------------------------------------

TEST_F(CReceiveWaitTest, ReplyWaitTakesASignalGivenBeforeOrWhileAsleep) {
    plat::EventSet(m_hEvent);
    EXPECT_EQ(plat::EventWaitForReply(m_hEvent, m_hWaiter, plat::CDeadline::After(1000)), plat::WaitResult::Signalled);
    EXPECT_EQ(plat::EventWaitForReply(m_hEvent, m_hWaiter, plat::CDeadline::After(0)), plat::WaitResult::TimedOut)
        << "auto-reset";

    std::thread setter([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        plat::EventSet(m_hEvent);
    });
    EXPECT_EQ(plat::EventWaitForReply(m_hEvent, m_hWaiter, plat::CDeadline::After(5000)), plat::WaitResult::Signalled);
    setter.join();
    EXPECT_EQ(plat::EventWaitForReply(m_hEvent, nullptr, plat::CDeadline::After(0)), plat::WaitResult::TimedOut);
}

// The reply's bytes wake the request's thread beside the receive thread; the
// wait ends only when the receive thread has handed the reply over.
TEST_F(CReceiveWaitTest, ReplyWaitEndsWithTheHandOverAfterTheBytes) {
    std::atomic<bool> bHandedOver{false};
    std::thread receiver([&] {
        char ac[16];
        if (plat::RecvWaiterWait(m_hWaiter) == plat::RecvWaitResult::Readable &&
            plat::SocketRecv(m_hClient, ac, sizeof ac) > 0) {
            // Longer than the hand-over spin: the waiter must go back to sleep
            // and still see the event.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            bHandedOver = true;
            plat::EventSet(m_hEvent);
        }
    });
    std::thread peer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        PeerSends("reply");
    });
    EXPECT_EQ(plat::EventWaitForReply(m_hEvent, m_hWaiter, plat::CDeadline::After(5000)), plat::WaitResult::Signalled);
    EXPECT_TRUE(bHandedOver);
    peer.join();
    receiver.join();
}

// Bytes that are not the reply (nobody hands anything over, or they stay
// unread) do not end the wait early, and the limit still holds.
TEST_F(CReceiveWaitTest, ReplyWaitTimesOutWhenBytesArriveButNoReplyIsHandedOver) {
    struct Case {
        const char* m_pszName;
        bool m_bReceiverReads;
    };
    const Case aCases[] = {{"bytes read by the receive thread", true}, {"bytes left unread", false}};
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.m_pszName);
        std::thread receiver([&] {
            char ac[16];
            if (c.m_bReceiverReads && plat::RecvWaiterWait(m_hWaiter) == plat::RecvWaitResult::Readable)
                plat::SocketRecv(m_hClient, ac, sizeof ac);
        });
        PeerSends("noise");
        const Clock::time_point t0 = Clock::now();
        EXPECT_EQ(plat::EventWaitForReply(m_hEvent, m_hWaiter, plat::CDeadline::After(150)),
                  plat::WaitResult::TimedOut);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        EXPECT_GE(ms, 140);
        receiver.join();
        char ac[16];
        if (!c.m_bReceiverReads) {
            EXPECT_EQ(plat::SocketRecv(m_hClient, ac, sizeof ac), 5);
        }
    }
}

// ---- Page memory ---------------------------------------------------------------

TEST(PageMemory, BlocksReadAsZeroAndMoveTheirOwnership) {
    plat::CPageBuffer buf(65536);
    ASSERT_TRUE(buf);
    ASSERT_EQ(buf.size(), 65536u);
    bool bAllZero = true;
    for (std::size_t i = 0; i < buf.size(); i += 511)
        bAllZero = bAllZero && buf[i] == 0;
    EXPECT_TRUE(bAllZero && buf[65535] == 0);
    buf[0] = 1;
    buf[65535] = 2;
    plat::CPageBuffer moved(std::move(buf));
    EXPECT_FALSE(buf);
    EXPECT_EQ(buf.size(), 0u);
    EXPECT_EQ(moved[0], 1);
    EXPECT_EQ(moved[65535], 2);
    plat::CPageBuffer other(4096);
    other = std::move(moved);
    EXPECT_EQ(other.size(), 65536u);
    EXPECT_EQ(plat::PagesAlloc(0), nullptr);
    plat::PagesFree(nullptr, 0);
}

} // namespace

// Building command frames: header bytes, body limits and the sequence counter.
#include "unit_support.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

using unit::Bytes;

class CFrameTest : public ::testing::Test {
protected:
    void SetUp() override { m_spSock = tavrin::CClientSock::Create(); }

    // Builds into a buffer prefilled with 0xCC and returns the frame length;
    // the whole buffer stays available to the checks.
    std::int32_t Build(const std::string& strBody) {
        m_abOut.fill(0xCC);
        return tavrin::CClientSockTestAccess::BuildFrame(*m_spSock, strBody.data(),
                                                         static_cast<std::int32_t>(strBody.size()), m_abOut.data());
    }
    Bytes Out(std::size_t n) const { return Bytes(m_abOut.begin(), m_abOut.begin() + static_cast<std::ptrdiff_t>(n)); }
    std::uint16_t SeqOfOut() const { return static_cast<std::uint16_t>(m_abOut[4] | (m_abOut[5] << 8)); }

    std::shared_ptr<tavrin::CClientSock> m_spSock;
    std::array<std::uint8_t, 2048> m_abOut{};
};

// The total length 20 + 2 = 22 (0x16) stands at offset 6 and the body length 2 at offset 18; the
// body follows at offset 20.
TEST_F(CFrameTest, FirstFrameOfTwoByteBodyIsExact) {
    ASSERT_EQ(Build("AB"), 22);
    const Bytes expected = {0xF1, 0xF5, 0xEA, 0xF5, 0x00, 0x00, 0x16, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x41, 0x42};
    EXPECT_EQ(Out(22), expected);
    EXPECT_EQ(m_abOut[22], 0xCC) << "nothing written behind the frame";
}

TEST_F(CFrameTest, EmptyBodyGivesBareHeader) {
    ASSERT_EQ(Build(""), 20);
    const Bytes expected = {0xF1, 0xF5, 0xEA, 0xF5, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(Out(20), expected);
}

// 1440 body bytes plus the 20-byte header make 1460, the upper limit. The total is 0x05B4, stored
// as B4 05, and the body length is 0x05A0, stored as A0 05.
TEST_F(CFrameTest, LargestBodyFillsOneFrame) {
    std::string strBody(1440, '\0');
    for (std::size_t i = 0; i < strBody.size(); ++i)
        strBody[i] = static_cast<char>(i * 7 + 1); // every byte value, NUL and tabs included
    ASSERT_EQ(Build(strBody), 1460);
    EXPECT_EQ(m_abOut[6], 0xB4);
    EXPECT_EQ(m_abOut[7], 0x05);
    EXPECT_EQ(m_abOut[18], 0xA0);
    EXPECT_EQ(m_abOut[19], 0x05);
    EXPECT_EQ(Bytes(m_abOut.begin() + 20, m_abOut.begin() + 1460), Bytes(strBody.begin(), strBody.end()));
}

TEST_F(CFrameTest, OversizedBodyBuildsNothingAndKeepsTheSequence) {
    ASSERT_EQ(Build("x"), 21); // sequence 0
    EXPECT_EQ(Build(std::string(1441, 'y')), 0);
    for (std::uint8_t b : m_abOut)
        ASSERT_EQ(b, 0xCC) << "an oversized body must not touch the output";
    ASSERT_EQ(Build("z"), 21);
    EXPECT_EQ(SeqOfOut(), 1) << "the refused frame must not use up a sequence number";
}

// The counter has 16 bits: the loop uses up 0 to 65535, and the next two frames must carry 0 and
// 1.
TEST_F(CFrameTest, SequenceCountsUpAndWrapsAfter65536Frames) {
    for (std::uint32_t i = 0; i < 65536; ++i) {
        ASSERT_EQ(Build(""), 20);
        ASSERT_EQ(SeqOfOut(), static_cast<std::uint16_t>(i)) << "frame " << i;
    }
    ASSERT_EQ(Build("AB"), 22);
    EXPECT_EQ(SeqOfOut(), 0) << "frame 65536 carries sequence 0 again";
    ASSERT_EQ(Build("AB"), 22);
    EXPECT_EQ(SeqOfOut(), 1);
}

TEST_F(CFrameTest, EachConnectionCountsOnItsOwn) {
    ASSERT_EQ(Build("a"), 21);
    ASSERT_EQ(Build("b"), 21);
    auto spOther = tavrin::CClientSock::Create();
    std::array<std::uint8_t, 1460> abOther{};
    ASSERT_EQ(tavrin::CClientSockTestAccess::BuildFrame(*spOther, "c", 1, abOther.data()), 21);
    EXPECT_EQ(abOther[4], 0x00);
    EXPECT_EQ(abOther[5], 0x00);
    ASSERT_EQ(Build("d"), 21);
    EXPECT_EQ(SeqOfOut(), 2);
}

} // namespace

// The directory server's codec: exact bytes of hand-written units, round
// trips, and the stream splitter's resynchronisation.
#include "dirserver_codec.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

using namespace tavrin::dirserver::codec;

namespace {

// Takes int so that values such as 0xF1 can stand in the braces, where a list of char would reject
// them as narrowing. Zero bytes are kept, because each one is appended as a character.
std::string Bytes(std::initializer_list<int> il) {
    std::string str;
    for (int b : il)
        str += static_cast<char>(b);
    return str;
}

const uint8_t* U8(const std::string& str) {
    return reinterpret_cast<const uint8_t*>(str.data());
}

// Calls Next() until it reports that no complete unit is left. The bytes are copied into strings
// at once, so the result does not depend on how long pData stays valid. When pKinds is given, the
// kinds are appended in the same order as the units.
std::vector<std::string> Cut(CStreamSplitter& splitter, std::vector<UnitKind>* pKinds = nullptr) {
    std::vector<std::string> vec;
    Unit unit;
    while (splitter.Next(&unit)) {
        vec.emplace_back(reinterpret_cast<const char*>(unit.pData), unit.cbSize);
        if (pKinds)
            pKinds->push_back(unit.kind);
    }
    return vec;
}

// The buffer is never shorter than 176 bytes, while the length field always carries dwLength
// unchanged. RecordOfLength(175) is thus a 176-byte string that announces 175, and a decoder
// refusing it does so for the announced length, not for missing bytes.
std::string RecordOfLength(uint32_t dwLength, uint32_t dwCommand = kCmdCount) {
    std::string str(dwLength < 176 ? 176 : dwLength, '\0');
    uint8_t* p = reinterpret_cast<uint8_t*>(str.data());
    WriteU32(p, kRecordMagic);
    WriteU32(p + 4, dwLength);
    WriteU32(p + 8, dwCommand);
    return str;
}

} // namespace

// ---- frames -------------------------------------------------------------------

TEST(DirserverCodec, FrameOfABExactBytes) {
    EXPECT_EQ(EncodeFrame("AB", 0), Bytes({0xF1, 0xF5, 0xEA, 0xF5, 0x00, 0x00, 0x16, 0x00, 0x00, 0x00, 0x00,
                                           0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x41, 0x42}));
}

TEST(DirserverCodec, FrameSequenceIsLittleEndian) {
    // An empty body leaves the bare header, so the length field reads 14 00, which is 20, and the
    // body length is zero.
    std::string str = EncodeFrame("", 0x1234);
    ASSERT_EQ(str.size(), 20u);
    EXPECT_EQ(static_cast<uint8_t>(str[4]), 0x34);
    EXPECT_EQ(static_cast<uint8_t>(str[5]), 0x12);
    EXPECT_EQ(str.substr(6, 2), Bytes({0x14, 0x00}));
    EXPECT_EQ(str.substr(18, 2), Bytes({0x00, 0x00}));
}

TEST(DirserverCodec, LargestBodyAndTooLongBody) {
    // 1440 body bytes and the 20-byte header make the limit of 1460. In the fields these are B4 05
    // (0x05B4) and A0 05 (0x05A0).
    std::string str = EncodeFrame(std::string(1440, 'x'), 0);
    ASSERT_EQ(str.size(), 1460u);
    EXPECT_EQ(str.substr(6, 2), Bytes({0xB4, 0x05}));
    EXPECT_EQ(str.substr(18, 2), Bytes({0xA0, 0x05}));
    // A refused body must leave the output as it was: no half-written header may be appended to
    // what a caller has already gathered there.
    std::string strOut = "keep";
    EXPECT_FALSE(AppendFrame(&strOut, std::string(1441, 'x'), 0));
    EXPECT_EQ(strOut, "keep");
}

TEST(DirserverCodec, FrameRoundTripAndLengthLimits) {
    std::string str = EncodeFrame("CLIENT\tGETNVSHOSTNUM\t\t\n\n\n", 7);
    Frame frame;
    ASSERT_TRUE(DecodeFrame(U8(str), str.size(), &frame));
    EXPECT_EQ(frame.wSequence, 7);
    EXPECT_EQ(frame.wFrameLength, str.size());
    EXPECT_EQ(frame.wBodyLength, str.size() - 20);
    EXPECT_EQ(frame.strBody, "CLIENT\tGETNVSHOSTNUM\t\t\n\n\n");
    // One byte less than the length field announces is refused; DecodeFrame hands out no partial
    // body.
    EXPECT_FALSE(DecodeFrame(U8(str), str.size() - 1, &frame)); // incomplete

    std::string strHeader = EncodeFrame("", 0);
    // Patching the low byte is enough, since the high byte at 7 is zero for a 20-byte frame. 19
    // would be shorter than the header itself.
    strHeader[6] = 19;
    EXPECT_FALSE(DecodeFrame(U8(strHeader), strHeader.size(), &frame));
    strHeader[6] = 20;
    EXPECT_TRUE(DecodeFrame(U8(strHeader), strHeader.size(), &frame));
    EXPECT_EQ(frame.strBody, "");
    std::string strBig = EncodeFrame(std::string(1440, 'y'), 0);
    // The added byte makes the buffer as long as the patched length of 1461, so the refusal cannot
    // come from missing bytes.
    strBig += 'z';
    WriteU16(reinterpret_cast<uint8_t*>(strBig.data()) + 6, 1461);
    EXPECT_FALSE(DecodeFrame(U8(strBig), strBig.size(), &frame));
}

// ---- text commands --------------------------------------------------------------

TEST(DirserverCodec, SplitKeepsEmptyFields) {
    // N separators always give N + 1 fields, so empty text yields one empty field and a trailing
    // separator yields an empty last one. Positions of later fields stay fixed even when earlier
    // ones are blank.
    EXPECT_EQ(Split("a\t\tb", '\t'), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(Split("", '\t'), (std::vector<std::string>{""}));
    EXPECT_EQ(Split("\t", '\t'), (std::vector<std::string>{"", ""}));
    EXPECT_EQ(Split("x;y;", ';'), (std::vector<std::string>{"x", "y", ""}));
}

TEST(DirserverCodec, CommandTextStopsAtTerminatorAndNul) {
    // Three line ends in a row end the command, and whatever follows is ignored. Text without them
    // is taken whole, and two line ends still belong to the text.
    EXPECT_EQ(CommandText("A\tB\n\n\nC\n\n\n"), "A\tB");
    EXPECT_EQ(CommandText("A\tB"), "A\tB");
    // The size of 6 is given because a string_view made from the plain literal would already stop
    // at the NUL, and the test would then not reach the case it checks.
    EXPECT_EQ(CommandText(std::string_view("A\0B\n\n\n", 6)), "A");
    EXPECT_EQ(CommandText("A\n\nB"), "A\n\nB");
    // The reverse direction: the fields are joined with tabs and the three line ends are added.
    EXPECT_EQ(JoinCommand({"REGISTER", "NVSNUM", "12"}), "REGISTER\tNVSNUM\t12\n\n\n");
}

TEST(DirserverCodec, ParseNumberLikeStrtol) {
    // Leading spaces and a sign are accepted, reading stops at the first character that is no
    // digit, and text without digits gives 0 rather than an error.
    EXPECT_EQ(ParseNumber("17"), 17);
    EXPECT_EQ(ParseNumber("  -5"), -5);
    EXPECT_EQ(ParseNumber("+8x"), 8);
    EXPECT_EQ(ParseNumber("12abc"), 12);
    EXPECT_EQ(ParseNumber("abc"), 0);
    EXPECT_EQ(ParseNumber(""), 0);
    // Values out of range are clamped to the 32-bit limits, also where long has 64 bits and strtol
    // itself would return the number unchanged.
    EXPECT_EQ(ParseNumber("99999999999"), INT32_MAX);
    EXPECT_EQ(ParseNumber("-99999999999"), INT32_MIN);
    EXPECT_EQ(ParseNumber("-2147483648"), INT32_MIN);
}

// ---- directory records --------------------------------------------------------

TEST(DirserverCodec, CountRecordExactBytes) {
    Record rec;
    rec.dwCommand = kCmdCount;
    rec.strClient1 = "ab";
    rec.strClient2 = "cd";
    std::string str = EncodeRecord(rec);
    std::string strExpected =
        Bytes({0xE1, 0x00, 0x00, 0x00, 0xB0, 0x00, 0x00, 0x00, 0x32, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    strExpected += "ab" + std::string(30, '\0');
    strExpected += "cd" + std::string(30, '\0');
    strExpected += std::string(96, '\0');
    EXPECT_EQ(str, strExpected);

    Record empty;
    empty.dwCommand = kCmdCount;
    std::string strEmpty = EncodeRecord(empty);
    EXPECT_EQ(strEmpty.substr(0, 16), strExpected.substr(0, 16));
    EXPECT_EQ(strEmpty.substr(16), std::string(160, '\0'));
}

TEST(DirserverCodec, SlotsAreCutToWidthMinusOne) {
    Record rec;
    rec.dwCommand = kCmdQuery;
    // Each text is longer than its slot allows: 40 characters for 32 bytes, 32 for 32, and 70 for
    // the 64-byte param slot. The encoder keeps one byte for the NUL, which leaves 31, 31 and 63
    // characters with the NUL at 111, 47 and 175.
    rec.strName = std::string(40, 'n');
    rec.strClient1 = std::string(32, 'c');
    SetParamText(&rec, std::string(70, 'p'));
    std::string str = EncodeRecord(rec);
    ASSERT_EQ(str.size(), 176u);
    EXPECT_EQ(str.substr(80, 31), std::string(31, 'n'));
    EXPECT_EQ(str[111], '\0');
    EXPECT_EQ(str.substr(16, 31), std::string(31, 'c'));
    EXPECT_EQ(str[47], '\0');
    EXPECT_EQ(str.substr(112, 63), std::string(63, 'p'));
    EXPECT_EQ(str[175], '\0');
    Record back;
    // Decoding returns the shortened texts, so a long name does not survive the round trip and
    // must not be compared with its original.
    ASSERT_TRUE(DecodeRecord(U8(str), str.size(), &back));
    EXPECT_EQ(back.strName, std::string(31, 'n'));
    EXPECT_EQ(ParamText(back), std::string(63, 'p'));
}

TEST(DirserverCodec, DeviceRecordLayout) {
    DeviceEntry entry;
    entry.strName = "Cam-East";
    entry.strAddress = "10.1.2.3/8000";
    // Four different bytes make the byte order visible: the word has to appear as 04 03 02 01 at
    // offset 176.
    entry.dwInfo1 = 0x01020304;
    entry.dwInfo2 = 5;
    entry.dwInfo3 = 0xFFFFFFFF;
    entry.strId = "NVS-1001";
    entry.strTime = "2024-05-14 08:30:00";
    std::string str;
    AppendDeviceRecord(&str, kCmdList, 20, entry);
    ASSERT_EQ(str.size(), 252u);
    // FC is the length 252, 33 01 is 307 for the list command, and the 20 passed to
    // AppendDeviceRecord lands in the value word at offset 12.
    EXPECT_EQ(str.substr(0, 16), Bytes({0xE1, 0, 0, 0, 0xFC, 0, 0, 0, 0x33, 0x01, 0, 0, 20, 0, 0, 0}));
    EXPECT_EQ(str.substr(16, 64), std::string(64, '\0'));
    // Building a string from c_str() + 80 reads up to the first NUL, so the check also needs the
    // terminator inside the slot.
    EXPECT_EQ(std::string(str.c_str() + 80), "Cam-East");
    EXPECT_EQ(std::string(str.c_str() + 112), "10.1.2.3/8000");
    EXPECT_EQ(str.substr(176, 12), Bytes({4, 3, 2, 1, 5, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(std::string(str.c_str() + 188), "NVS-1001");
    EXPECT_EQ(std::string(str.c_str() + 220), "2024-05-14 08:30:00");
    EXPECT_EQ(str[251], '\0');

    Record rec;
    // Reading a device takes two steps: DecodeRecord checks the length and separates the payload,
    // then DecodeDeviceRecord takes the fields from the resulting record.
    ASSERT_TRUE(DecodeRecord(U8(str), str.size(), &rec));
    DeviceEntry back;
    ASSERT_TRUE(DecodeDeviceRecord(rec, &back));
    EXPECT_EQ(back.strName, entry.strName);
    EXPECT_EQ(back.strAddress, entry.strAddress);
    EXPECT_EQ(back.dwInfo1, entry.dwInfo1);
    EXPECT_EQ(back.dwInfo3, entry.dwInfo3);
    EXPECT_EQ(back.strId, entry.strId);
    EXPECT_EQ(back.strTime, entry.strTime);
}

TEST(DirserverCodec, RecordLengthLimits) {
    Record rec;
    std::string str = RecordOfLength(175);
    EXPECT_FALSE(DecodeRecord(U8(str), str.size(), &rec));
    str = RecordOfLength(176);
    EXPECT_TRUE(DecodeRecord(U8(str), str.size(), &rec));
    str = RecordOfLength(252);
    ASSERT_TRUE(DecodeRecord(U8(str), str.size(), &rec));
    // Everything past the 176 fixed bytes counts as payload, here 252 - 176 = 76.
    EXPECT_EQ(rec.strPayload.size(), 76u);
    str = RecordOfLength(65711);
    EXPECT_TRUE(DecodeRecord(U8(str), str.size(), &rec));
    str = RecordOfLength(65712);
    EXPECT_FALSE(DecodeRecord(U8(str), str.size(), &rec));

    Record big;
    // 65536 payload bytes would make a record of 65712, one more than allowed. As with frames, the
    // refusal must leave the output empty.
    big.strPayload.assign(65711 - 176 + 1, 'x');
    std::string strOut;
    EXPECT_FALSE(AppendRecord(&strOut, big));
    EXPECT_TRUE(strOut.empty());
}

// ---- stream splitter ----------------------------------------------------------

TEST(DirserverSplitter, TwoUnitsInOneFeedInOrder) {
    std::string strFrame = EncodeFrame("AB", 0);
    std::string strRecord = RecordOfLength(176);
    CStreamSplitter splitter;
    // The record goes first here although the frame was built first; the order of the results has
    // to follow the stream and not the kind of unit.
    std::string str = strRecord + strFrame;
    splitter.Feed(str.data(), str.size());
    std::vector<UnitKind> vecKinds;
    auto vec = Cut(splitter, &vecKinds);
    ASSERT_EQ(vec.size(), 2u);
    EXPECT_EQ(vec[0], strRecord);
    EXPECT_EQ(vec[1], strFrame);
    EXPECT_EQ(vecKinds[0], UnitKind::Record);
    EXPECT_EQ(vecKinds[1], UnitKind::Frame);
    EXPECT_EQ(splitter.Held(), 0u);
}

TEST(DirserverSplitter, FrameSplitAtEveryBoundary) {
    std::string strFrame = EncodeFrame("CLIENT\tGETNVSHOSTNUM\ta\tb\n\n\n", 3);
    // Each of the inner cut positions is tried with a fresh splitter, including cuts inside the
    // magic and inside the length field. No part may be handed on early or skipped as garbage
    // while the rest is still to come.
    for (size_t cut = 1; cut < strFrame.size(); ++cut) {
        CStreamSplitter splitter;
        splitter.Feed(strFrame.data(), cut);
        EXPECT_TRUE(Cut(splitter).empty()) << cut;
        splitter.Feed(strFrame.data() + cut, strFrame.size() - cut);
        auto vec = Cut(splitter);
        ASSERT_EQ(vec.size(), 1u) << cut;
        EXPECT_EQ(vec[0], strFrame);
    }
}

TEST(DirserverSplitter, RecordWaitsFor176Bytes) {
    std::string strRecord = RecordOfLength(176);
    CStreamSplitter splitter;
    splitter.Feed(strRecord.data(), 100);
    EXPECT_TRUE(Cut(splitter).empty());
    // The first 100 bytes stay held and are neither skipped nor dropped; the 76 that follow
    // complete the record.
    EXPECT_EQ(splitter.Held(), 100u);
    splitter.Feed(strRecord.data() + 100, 76);
    EXPECT_EQ(Cut(splitter).size(), 1u);
}

TEST(DirserverSplitter, GarbageBeforeFrameIsSkipped) {
    std::string str = "xyz" + EncodeFrame("AB", 0);
    CStreamSplitter splitter;
    splitter.Feed(str.data(), str.size());
    auto vec = Cut(splitter);
    ASSERT_EQ(vec.size(), 1u);
    EXPECT_EQ(vec[0], EncodeFrame("AB", 0));
    EXPECT_EQ(splitter.SkippedBytes(), 3u);
}

TEST(DirserverSplitter, StrayRecordMagicHoldsBackUntil176Bytes) {
    // E1 00 00 00 followed by a frame: nothing is handed on until 176 bytes
    // stand from the magic; then the length (from the frame's bytes) is out
    // of range, one byte is skipped and the frame is found.
    std::string strFrame = EncodeFrame("AB", 0);
    std::string str = Bytes({0xE1, 0, 0, 0}) + strFrame;
    CStreamSplitter splitter;
    splitter.Feed(str.data(), str.size());
    EXPECT_TRUE(Cut(splitter).empty());
    // Only 4 + 22 = 26 bytes stand from the stray magic so far. The padding lifts that past 176,
    // and the length is then read from the frame's own magic F1 F5 EA F5, a number far above
    // 65711.
    std::string strPad(176, '.');
    splitter.Feed(strPad.data(), strPad.size());
    auto vec = Cut(splitter);
    ASSERT_EQ(vec.size(), 1u);
    EXPECT_EQ(vec[0], strFrame);
}

TEST(DirserverSplitter, RecordLengthOutOfRangeCostsOneByte) {
    // A record magic with length 100, and a frame starting 8 bytes later,
    // inside the 176 bytes that the record would have covered.
    std::string strFrame = EncodeFrame("AB", 0);
    // Skipping the announced 100 bytes or the full 176 would swallow the frame that starts at
    // offset 8. Giving up one byte at a time finds it.
    std::string str = Bytes({0xE1, 0, 0, 0, 100, 0, 0, 0}) + strFrame + std::string(200, '.');
    CStreamSplitter splitter;
    splitter.Feed(str.data(), str.size());
    auto vec = Cut(splitter);
    ASSERT_EQ(vec.size(), 1u);
    EXPECT_EQ(vec[0], strFrame);
    // Of 230 bytes fed, 22 leave as the frame, 205 are skipped and the last 3 dots stay held,
    // because a magic needs four bytes to be judged.
    EXPECT_EQ(splitter.SkippedBytes(), 8u + 200u - 3u); // fewer than 4 bytes stay held
}

TEST(DirserverSplitter, FrameLengthOutOfRangeIsSkipped) {
    // One below the smallest length, one above the largest, and zero. The 1500 dots make sure that
    // 1461 bytes are really there, so a splitter that accepted the length would hand on a wrong
    // unit instead of merely waiting.
    for (uint16_t wBad : {uint16_t(19), uint16_t(1461), uint16_t(0)}) {
        std::string strBad = EncodeFrame("", 0) + std::string(1500, '.');
        WriteU16(reinterpret_cast<uint8_t*>(strBad.data()) + 6, wBad);
        std::string str = strBad + EncodeFrame("OK", 1);
        CStreamSplitter splitter;
        splitter.Feed(str.data(), str.size());
        auto vec = Cut(splitter);
        ASSERT_EQ(vec.size(), 1u) << wBad;
        EXPECT_EQ(vec[0], EncodeFrame("OK", 1));
    }
    // The counterpart: a bare header of 20 bytes is the smallest frame and must be handed on.
    std::string str20 = EncodeFrame("", 0);
    CStreamSplitter splitter;
    splitter.Feed(str20.data(), str20.size());
    EXPECT_EQ(Cut(splitter).size(), 1u);
}

TEST(DirserverSplitter, RecordLengthLimits) {
    for (uint32_t dwBad : {175u, 65712u}) {
        std::string str = RecordOfLength(176);
        // Only the length field is bad, the 176 bytes are complete. With 65712 the splitter must
        // not wait for more data but move on and find the frame behind the record.
        WriteU32(reinterpret_cast<uint8_t*>(str.data()) + 4, dwBad);
        str += EncodeFrame("OK", 0);
        CStreamSplitter splitter;
        splitter.Feed(str.data(), str.size());
        auto vec = Cut(splitter);
        ASSERT_EQ(vec.size(), 1u) << dwBad;
        EXPECT_EQ(vec[0], EncodeFrame("OK", 0));
    }
    std::string str252 = RecordOfLength(252);
    CStreamSplitter splitter;
    splitter.Feed(str252.data(), str252.size());
    auto vec = Cut(splitter);
    ASSERT_EQ(vec.size(), 1u);
    EXPECT_EQ(vec[0].size(), 252u);
}

TEST(DirserverSplitter, OverflowDropsHeldBytes) {
    // 65000 bytes of a record that announces 65711 bytes, then 1000 more:
    // the held bytes are dropped and the new chunk is scanned on its own.
    std::string strBig = RecordOfLength(65711);
    CStreamSplitter splitter;
    splitter.Feed(strBig.data(), 65000);
    EXPECT_TRUE(Cut(splitter).empty());
    EXPECT_EQ(splitter.Held(), 65000u);
    // 22 + 978 makes a chunk of 1000 bytes, and 65000 + 1000 is more than the 65535 that can be
    // held.
    std::string strChunk = EncodeFrame("AB", 0) + std::string(1000 - 22, '.');
    splitter.Feed(strChunk.data(), strChunk.size());
    // The drop happens inside Feed(), before Next() is called again, and takes all held bytes at
    // once. They are gone for good: the record that was begun cannot be resumed.
    EXPECT_EQ(splitter.DroppedBytes(), 65000u);
    auto vec = Cut(splitter);
    ASSERT_EQ(vec.size(), 1u);
    EXPECT_EQ(vec[0], EncodeFrame("AB", 0));

    // 64535 held and 1000 more still fit (65535 in all).
    CStreamSplitter fits;
    // The limit is inclusive: exactly 65535 held bytes cause no drop.
    fits.Feed(strBig.data(), 64535);
    fits.Feed(strBig.data() + 64535, 1000);
    EXPECT_EQ(fits.DroppedBytes(), 0u);
    EXPECT_EQ(fits.Held(), 65535u);
    EXPECT_TRUE(Cut(fits).empty()); // a 65711-byte record can never complete
}

TEST(DirserverSplitter, ByteByByteFeedOfMixedStream) {
    // The lone E1 is followed by the F1 of the next frame and not by three zeros, so it is no
    // record magic and must not hold the frame back as a full stray magic would.
    std::string str = "\x01\x02" + EncodeFrame("one", 0) + RecordOfLength(252, kCmdList) + "\xE1" +
                      EncodeFrame("two", 1) + RecordOfLength(176, kCmdVersion);
    CStreamSplitter splitter;
    std::vector<std::string> vec;
    for (char ch : str) {
        // Feeding single bytes and draining after each one makes every unit appear with its last
        // byte, and puts every possible cut, in the garbage too, into one run.
        splitter.Feed(&ch, 1);
        for (auto& s : Cut(splitter))
            vec.push_back(s);
    }
    ASSERT_EQ(vec.size(), 4u);
    EXPECT_EQ(vec[0], EncodeFrame("one", 0));
    EXPECT_EQ(vec[1].size(), 252u);
    EXPECT_EQ(vec[2], EncodeFrame("two", 1));
    EXPECT_EQ(vec[3].size(), 176u);
}

// The device table: the CSV format, its error messages, the embedded sample
// table and the synthetic tables.
#include "dirserver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

using namespace tavrin::dirserver;

namespace {

const std::string kHeader = "name,id,address,info1,info2,info3,time,list0,list1,list2,list3,list4,list5,query0,query1,"
                            "query2,connect_text,connect_number\n";

// Uses EXPECT throughout, so one run reports all differing fields of a device. The messages for
// the items carry the index and the id, because the line number alone would not tell which loop
// step failed.
void ExpectSameDevice(const Device& a, const Device& b) {
    EXPECT_EQ(a.strName, b.strName);
    EXPECT_EQ(a.strId, b.strId);
    EXPECT_EQ(a.strAddress, b.strAddress);
    EXPECT_EQ(a.dwInfo1, b.dwInfo1);
    EXPECT_EQ(a.dwInfo2, b.dwInfo2);
    EXPECT_EQ(a.dwInfo3, b.dwInfo3);
    EXPECT_EQ(a.strTime, b.strTime);
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(a.strListItems[k], b.strListItems[k]) << "list item " << k << " of " << a.strId;
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(a.strQueryItems[k], b.strQueryItems[k]) << "query item " << k << " of " << a.strId;
    EXPECT_EQ(a.strConnectText, b.strConnectText);
    EXPECT_EQ(a.iConnectNumber, b.iConnectNumber);
}

// A row of the full header with only name and id set.
std::string Row(const std::string& strName, const std::string& strId) {
    // The comma between name and id and the 16 behind them make the 18 fields the header asks for.
    // The name goes in unquoted, so a caller may pass a field with its own quotes to test line
    // breaks or tabs.
    return strName + "," + strId + ",,,,,,,,,,,,,,,,\n";
}

// Checks that the text is refused and returns the message for comparison. A text that parses by
// mistake is reported together with its contents, and the test goes on.
std::string ParseError(const std::string& strText) {
    DeviceTable table;
    std::string strError;
    EXPECT_FALSE(ParseDeviceTableCsv(strText, &table, &strError)) << strText;
    return strError;
}

} // namespace

TEST(DirserverDevices, DefaultTableMatchesExampleFile) {
    DeviceTable fromFile;
    std::string strError;
    ASSERT_TRUE(LoadDeviceTableCsv(TAVRIN_EXAMPLES_DIR "/devices.csv", &fromFile, &strError)) << strError;
    DeviceTable embedded = DefaultDeviceTable();
    ASSERT_EQ(fromFile.vecDevices.size(), embedded.vecDevices.size());
    for (size_t i = 0; i < embedded.vecDevices.size(); ++i)
        ExpectSameDevice(fromFile.vecDevices[i], embedded.vecDevices[i]);
    EXPECT_EQ(embedded.strVersion, "tavrin-dirserver 3.2.0.0");
}

TEST(DirserverDevices, DefaultTableIsPlausible) {
    DeviceTable table = DefaultDeviceTable();
    // The number 12 is also what the tests of refused files compare with to see that a table was
    // left alone. A device added to the embedded table changes those checks too, as well as the
    // example file.
    ASSERT_EQ(table.vecDevices.size(), 12u);
    std::set<std::string> setIds;
    for (const Device& d : table.vecDevices) {
        // insert() reports false in second when the id is already there, so a duplicate fails with
        // its id in the message.
        EXPECT_TRUE(setIds.insert(d.strId).second) << d.strId;
        EXPECT_NE(d.strAddress.find('/'), std::string::npos) << d.strAddress;
        // A name below 32 bytes fits its 32-byte record slot together with the NUL and is sent
        // uncut.
        EXPECT_LT(d.strName.size(), 32u);
        EXPECT_EQ(d.strListItems[0], d.strId);
    }
    EXPECT_EQ(table.vecDevices[0].strName, "Cam-East");
    EXPECT_EQ(table.vecDevices[0].strAddress, "10.1.2.3/8000");
}

TEST(DirserverDevices, QuotedFields) {
    DeviceTable table;
    std::string strError;
    // The columns stand in another order than in kHeader, so values have to be assigned by column
    // name. In the first row the comma inside quotes is part of the name and a doubled quote gives
    // one quote: "DVR ""Pro""" becomes DVR "Pro". In the second row "" is an empty field and """"
    // a single quote character.
    std::string strText = std::string("name,id,list4,connect_text,address,info1,info2,info3,time,list0,list1,list2,"
                                      "list3,list5,query0,query1,query2,connect_number\n") +
                          "\"Roof, Tower A\",X1,\"DVR \"\"Pro\"\"\",a;b;c,,,,,,,,,,,,,,\n" + // ';' is a plain character
                          "\"\",X2,\"\",\"\"\"\",,,,,,,,,,,,,,\n";
    ASSERT_TRUE(ParseDeviceTableCsv(strText, &table, &strError)) << strError;
    ASSERT_EQ(table.vecDevices.size(), 2u);
    EXPECT_EQ(table.vecDevices[0].strName, "Roof, Tower A");
    EXPECT_EQ(table.vecDevices[0].strListItems[4], "DVR \"Pro\"");
    EXPECT_EQ(table.vecDevices[0].strConnectText, "a;b;c");
    EXPECT_EQ(table.vecDevices[1].strName, "");
    EXPECT_EQ(table.vecDevices[1].strConnectText, "\"");
}

TEST(DirserverDevices, CrLfBomCommentsBlankLinesAndColumnOrder) {
    DeviceTable table;
    std::string strError;
    const std::string strRest = ",address,info1,info3,TIME,list0,list1,list2,list3,list4,list5,query0,query1,query2,"
                                "Connect_Text";
    const std::string strEmpty(14, ',');
    std::string strText = "\xEF\xBB\xBF# a comment\r\n\r\nID , Name,info2,connect_number" + strRest +
                          "\r\nA-1,cam-a,7,-3" + strEmpty +
                          "\r\n\r\n"
                          "A-2,\"cam-b\",," +
                          strEmpty + "\r\n# trailing comment";
    ASSERT_TRUE(ParseDeviceTableCsv(strText, &table, &strError)) << strError;
    ASSERT_EQ(table.vecDevices.size(), 2u);
    EXPECT_EQ(table.vecDevices[0].strId, "A-1");
    EXPECT_EQ(table.vecDevices[0].strName, "cam-a");
    EXPECT_EQ(table.vecDevices[0].dwInfo2, 7u);
    EXPECT_EQ(table.vecDevices[0].iConnectNumber, -3);
    EXPECT_EQ(table.vecDevices[1].strName, "cam-b");
    EXPECT_EQ(table.vecDevices[1].dwInfo2, 0u);
    EXPECT_EQ(table.vecDevices[1].strAddress, "");
}

TEST(DirserverDevices, HeaderOnlyGivesEmptyTable) {
    // Starts from the 12 built-in devices, so an empty result shows that a successful parse
    // replaces the table and does not add to it.
    DeviceTable table = DefaultDeviceTable();
    std::string strError;
    ASSERT_TRUE(ParseDeviceTableCsv(kHeader, &table, &strError)) << strError;
    EXPECT_TRUE(table.vecDevices.empty());
}

TEST(DirserverDevices, ErrorsNameTheLine) {
    std::string strRow = "cam,ID-1,1.2.3.4/80,1,2,3,t,a,b,1,c,d,0,q0,q1,2,ct,5\n";
    EXPECT_EQ(ParseError(std::string(kHeader) + strRow + "cam,ID-2,addr\n"), "line 3: 3 fields, but the header has 18");
    EXPECT_EQ(ParseError(std::string("# c\n") + kHeader + "\n" + strRow +
                         "cam,ID-2,1.2.3.4/80,x,2,3,t,a,b,1,c,d,0,q0,q1,2,ct,5\n"),
              "line 5: column info1: 'x' is not a number (0..4294967295)");
    EXPECT_EQ(ParseError(std::string(kHeader) + "cam,ID-2,1.2.3.4/80,4294967296,2,3,t,a,b,1,c,d,0,q0,q1,2,ct,5\n"),
              "line 2: column info1: '4294967296' is not a number (0..4294967295)");
    EXPECT_EQ(ParseError(std::string(kHeader) + "cam,ID-2,1.2.3.4/80,1,2,3,t,a,b,1,c,d,0,q0,q1,2,ct,2147483648\n"),
              "line 2: column connect_number: '2147483648' is not a number (signed 32-bit)");
    EXPECT_EQ(ParseError(std::string(kHeader) + strRow + "\"cam,ID-2\n"), "line 3: unterminated quoted field");
    EXPECT_EQ(ParseError(std::string(kHeader) + "\"cam\"x,ID-2\n"),
              "line 2: unexpected character after a closing quote");
    EXPECT_EQ(ParseError("name,id,colour\n"), "line 1: unknown column 'colour'");
    EXPECT_EQ(ParseError("name,id,name\n"), "line 1: column 'name' appears twice");
    EXPECT_EQ(ParseError(kHeader + Row("cam", "")), "line 2: the id is empty");
    EXPECT_EQ(ParseError(kHeader + Row("cam", "A") + Row("cam2", "B") + Row("cam3", "A")),
              "line 4: id 'A' already used on line 2");
    EXPECT_EQ(ParseError(kHeader + Row("\"two\nlines\"", "A")),
              "line 2: column name holds a tab, a line break or a NUL byte");
    EXPECT_EQ(ParseError(kHeader + Row("\"a\tb\"", "A")),
              "line 2: column name holds a tab, a line break or a NUL byte");
    EXPECT_NE(ParseError("").find("no header"), std::string::npos);
    EXPECT_NE(ParseError("# only a comment\n\n").find("no header"), std::string::npos);
}

TEST(DirserverDevices, HeaderWithoutAColumnThatARequestAnswersWithIsRefused) {
    // Each column is some request's answer: a table without it would answer
    // with blanks. The message names the header's line and every column missing.
    const char kTail[] = ", which requests answer with (the format: tavrin-devices(5))";
    struct Case {
        std::string strText;
        std::string strMissing;
    };
    std::string strWithoutTime = kHeader;
    strWithoutTime.erase(strWithoutTime.find("time,"), 5);
    const Case cases[] = {
        {"name,id,address\nCam-East,NVS-1001,10.1.2.3/8000\n",
         "line 1: the header lacks the columns info1, info2, info3, time, list0, list1, list2, list3, list4, list5, "
         "query0, query1, query2, connect_text, connect_number"},
        {"# comment\n\nname,address\n", "line 3: the header lacks the columns id, info1, info2, info3, time, list0, "
                                        "list1, list2, list3, list4, list5, query0, query1, query2, connect_text, "
                                        "connect_number"},
        {strWithoutTime, "line 1: the header lacks the columns time"},
        {"name,id,address,info1,info2,info3,time,list0,list1,list2,list3,list4,list5,query0,query1,query2\n",
         "line 1: the header lacks the columns connect_text, connect_number"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseError(c.strText), c.strMissing + kTail) << c.strText;
}

TEST(DirserverDevices, LineNumbersCountLinesInsideQuotes) {
    // A quoted field spanning lines is rejected, and the next rows' numbers stay right.
    EXPECT_EQ(ParseError(kHeader + Row("\"unterminated\nstill", "B")), "line 2: unterminated quoted field");
}

TEST(DirserverDevices, FailureLeavesTableUntouched) {
    // The table is filled beforehand so that a parser which cleared it or stored rows before
    // checking them would be noticed.
    DeviceTable table = DefaultDeviceTable();
    std::string strError;
    EXPECT_FALSE(ParseDeviceTableCsv(kHeader + Row("cam", ""), &table, &strError));
    EXPECT_EQ(table.vecDevices.size(), 12u);
}

TEST(DirserverDevices, LoadMissingFileNamesThePath) {
    DeviceTable table;
    std::string strError;
    EXPECT_FALSE(LoadDeviceTableCsv("/nonexistent/devices.csv", &table, &strError));
    EXPECT_NE(strError.find("/nonexistent/devices.csv"), std::string::npos) << strError;
}

TEST(DirserverDevices, GeneratedTable) {
    // 10000 devices need distinct ids and names. The number is padded to five digits in the name
    // and six in the id, so index 42 gives gen-00042 and GEN-000042.
    DeviceTable table = GenerateDeviceTable(10000);
    ASSERT_EQ(table.vecDevices.size(), 10000u);
    std::set<std::string> setIds, setNames;
    for (const Device& d : table.vecDevices) {
        setIds.insert(d.strId);
        setNames.insert(d.strName);
        ASSERT_NE(d.strAddress.find('/'), std::string::npos);
    }
    EXPECT_EQ(setIds.size(), 10000u);
    EXPECT_EQ(setNames.size(), 10000u);
    EXPECT_EQ(table.vecDevices[42].strName, "gen-00042");
    EXPECT_EQ(table.vecDevices[42].strId, "GEN-000042");
    // Zero and negative counts both give an empty table rather than an error or a huge size.
    EXPECT_TRUE(GenerateDeviceTable(0).vecDevices.empty());
    EXPECT_TRUE(GenerateDeviceTable(-1).vecDevices.empty());
}

// ---- limits of a device file ----------------------------------------------------

namespace {

// A file in the test's own temporary folder, removed with the fixture.
class DeviceFileTest : public ::testing::Test {
protected:
    // The folder name joins the test's name with a random number, so tests or whole runs going on
    // at the same time do not share files.
    void SetUp() override {
        const auto* pInfo = ::testing::UnitTest::GetInstance()->current_test_info();
        m_dir = std::filesystem::temp_directory_path() /
                ("tavrin-devices-" + std::string(pInfo->name()) + "-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override {
        std::error_code ec;
        // The form with an error code does not throw, so a folder that cannot be removed does not
        // fail the test.
        std::filesystem::remove_all(m_dir, ec);
    }
    std::string Write(const std::string& strName, const std::string& strText) {
        std::string strPath = (m_dir / strName).string();
        // Binary mode keeps line breaks as given, which the exact file sizes below depend on. The
        // stream is a temporary and closes at the end of this statement, so the file is complete
        // before its path is returned.
        std::ofstream(strPath, std::ios::binary) << strText;
        return strPath;
    }
    // Loads strPath, which must fail; returns the message.
    static std::string LoadError(const std::string& strPath) {
        // Starts from the built-in table so that the size check below can tell an untouched table
        // from a cleared or partly filled one.
        DeviceTable table = DefaultDeviceTable();
        std::string strError;
        EXPECT_FALSE(LoadDeviceTableCsv(strPath, &table, &strError)) << strPath;
        EXPECT_EQ(table.vecDevices.size(), 12u) << "a refused file changed the table";
        return strError;
    }
    std::filesystem::path m_dir;
};

constexpr size_t kLine = kMaxDeviceLineBytes;

} // namespace

TEST(DirserverDevices, LinesUpToTheLimitLoadAndLongerOnesAreRefusedByLine) {
    // The name column fills the line: "NAME,A" and the 16 commas of the empty
    // columns are the line without its break.
    struct Case {
        const char* pszWhat;
        size_t cbLine;        // bytes of the device line, without its break
        const char* pszBreak; // what ends the line
        const char* pszError; // expected message, or null: the file loads
    };
    // The limit counts the line without its break, so CR LF allows as many characters as LF. The
    // last line is measured even when no break ends it.
    const Case cases[] = {
        {"at the limit, LF", kLine, "\n", nullptr},
        {"at the limit, CR LF (CR not counted)", kLine, "\r\n", nullptr},
        {"at the limit, last line without a break", kLine, "", nullptr},
        {"one byte over, LF", kLine + 1, "\n",
         "line 3: longer than 65536 bytes (the limit of a line in a device file)"},
        {"one byte over, no break", kLine + 1, "",
         "line 3: longer than 65536 bytes (the limit of a line in a device file)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        std::string strName(c.cbLine - 2 - 16, 'n');
        std::string strText = kHeader + Row("small", "B") + strName + ",A" + std::string(16, ',') + c.pszBreak;
        DeviceTable table;
        std::string strError;
        bool bOk = ParseDeviceTableCsv(strText, &table, &strError);
        if (c.pszError == nullptr) {
            ASSERT_TRUE(bOk) << strError;
            ASSERT_EQ(table.vecDevices.size(), 2u);
            // The whole field is kept; only the replies cut it to their slots.
            EXPECT_EQ(table.vecDevices[1].strName, strName);
        } else {
            EXPECT_FALSE(bOk);
            EXPECT_EQ(strError, c.pszError);
        }
    }
}

TEST_F(DeviceFileTest, FileAtTheSizeLimitLoads) {
    // 64 MiB of header and blank lines: within the limit, no devices. Blank
    // lines cost nothing beyond the file's own bytes.
    std::string strText = kHeader;
    // Fills up with line ends to exactly the limit, so this passes only if the size check allows
    // the limit itself.
    strText.resize(kMaxDeviceFileBytes, '\n');
    DeviceTable table = DefaultDeviceTable();
    std::string strError;
    ASSERT_TRUE(LoadDeviceTableCsv(Write("limit.csv", strText), &table, &strError)) << strError;
    EXPECT_TRUE(table.vecDevices.empty());
}

TEST_F(DeviceFileTest, FileAboveTheSizeLimitIsRefusedNamingFileAndLine) {
    // One byte over; the message names the line that runs past the limit.
    std::string strText = "name,id\ncam,A\n";
    // The short header would be refused as well, but the file's size is reported first.
    strText.resize(kMaxDeviceFileBytes + 1, '\n');
    const std::string strPath = Write("big.csv", strText);
    const size_t nLine =
        1 + static_cast<size_t>(std::count(strText.begin(), strText.begin() + kMaxDeviceFileBytes, '\n'));
    EXPECT_EQ(LoadError(strPath), strPath + ": line " + std::to_string(nLine) +
                                      ": the file goes on past 67108864 bytes (64 MiB), the limit of a device file");

    // A sparse file of zeros: one endless line, refused as a file too large.
    const std::string strSparse = Write("sparse.csv", "name,id\n");
    std::filesystem::resize_file(strSparse, 1ull << 32);
    EXPECT_EQ(LoadError(strSparse),
              strSparse + ": line 2: the file goes on past 67108864 bytes (64 MiB), the limit of a device file");
}

TEST_F(DeviceFileTest, LongLineInAFileNamesFileAndLine) {
    const std::string strPath = Write("long.csv", "name,id\n# comment\ncam,A\n" + std::string(kLine + 1, 'x') + "\n");
    EXPECT_EQ(LoadError(strPath), strPath + ": line 4: longer than 65536 bytes (the limit of a line in a device file)");
}

TEST_F(DeviceFileTest, DirectoriesAndDevicesAreNamedAsSuch) {
    const std::string strDir = m_dir.string();
    EXPECT_EQ(LoadError(strDir), strDir + ": is a directory, not a device file");
    // /dev/zero never ends and /dev/null is empty: both are refused before a byte is read.
    for (const char* psz : {"/dev/zero", "/dev/null"}) {
        // Systems without these device nodes skip the check. An empty regular file would fail for
        // its missing header instead, so the message for /dev/null shows that the kind of file is
        // tested first.
        if (!std::filesystem::exists(psz))
            continue;
        EXPECT_EQ(LoadError(psz), std::string(psz) +
                                      ": not a regular file (a device, pipe or socket); a device file must be a "
                                      "regular file");
    }
}

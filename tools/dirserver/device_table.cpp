// The device table: CSV loading, the embedded sample devices, and synthetic
// tables for benchmarks.
#include "dirserver.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <system_error>
#include <unordered_map>

namespace tavrin::dirserver {

namespace {

// Column names, in the order examples/devices.csv uses them.
enum Column {
    // Each value is also an index into kColumnNames and into onHeader's abSeen, so the values run
    // from 0 without gaps and a new column goes in before kColumnCount.
    kColName,
    kColId,
    kColAddress,
    kColInfo1,
    kColInfo2,
    kColInfo3,
    kColTime,
    // The six list columns must stay consecutive and in this order: onDevice subtracts kColList0
    // to get the index in strListItems, so kColList3 fills item 3.
    kColList0,
    kColList1,
    kColList2,
    kColList3,
    kColList4,
    kColList5,
    // The three query columns must stay consecutive as well, since the index in strQueryItems is
    // the distance from kColQuery0.
    kColQuery0,
    kColQuery1,
    kColQuery2,
    kColConnectText,
    kColConnectNumber,
    kColumnCount
};

// The position of a name is its Column value. The two lists must change together, or a cell would
// land in another field of the device.
const char* const kColumnNames[kColumnCount] = {
    "name",  "id",    "address", "info1", "info2",  "info3",  "time",   "list0",        "list1",
    "list2", "list3", "list4",   "list5", "query0", "query1", "query2", "connect_text", "connect_number",
};

// One logical row. A quoted field may contain line breaks, so a record can span several lines, and
// iLine stays at the first of them for the messages of onHeader and onDevice.
struct CsvRecord {
    int iLine = 0; // line on which the record starts
    std::vector<std::string> vecFields;
};

std::string LineError(int iLine, const std::string& strWhat) {
    return "line " + std::to_string(iLine) + ": " + strWhat;
}

// Finds the first line longer than kMaxDeviceLineBytes (not counting its line
// break); 0 when there is none.
int FindOverlongLine(const std::string& strText) {
    // Counts physical lines, also inside quoted fields, and starts at 1 to agree with SplitCsv and
    // with what an editor shows.
    int iLine = 1;
    size_t i = 0;
    for (;;) {
        size_t nEnd = strText.find('\n', i);
        size_t nStop = nEnd == std::string::npos ? strText.size() : nEnd;
        size_t cb = nStop - i;
        // The CR of a CR LF pair belongs to the line break and is not counted. A CR at the very
        // end of the text has no LF after it and counts as content.
        if (cb > 0 && strText[nStop - 1] == '\r' && nEnd != std::string::npos)
            --cb;
        if (cb > kMaxDeviceLineBytes)
            return iLine;
        if (nEnd == std::string::npos)
            return 0;
        i = nEnd + 1;
        ++iLine;
    }
}

// Splits CSV text into records and hands each to fnRecord as it is read (so
// that a large file never exists as a list of records): ',' separates fields,
// a line break ends a record (CR LF or LF), a field that begins with '"' is
// quoted ("" stands for one '"'; commas, semicolons and line breaks inside are
// plain characters). Blank lines and lines that begin with '#' are skipped.
// fnRecord returns false (with *pstrError set) to stop.
bool SplitCsv(const std::string& strText, const std::function<bool(CsvRecord&)>& fnRecord, std::string* pstrError) {
    size_t i = 0, n = strText.size();
    // Without this skip the mark would become part of the first column name, and onHeader would
    // refuse it as unknown.
    if (n >= 3 && strText.compare(0, 3, "\xEF\xBB\xBF") == 0)
        i = 3; // UTF-8 byte order mark
    int iLine = 1;
    while (i < n) {
        // Skip blank and comment lines.
        if (strText[i] == '\n' || (strText[i] == '\r' && i + 1 < n && strText[i + 1] == '\n')) {
            i += strText[i] == '\r' ? 2 : 1;
            ++iLine;
            continue;
        }
        // The loop stops at the line feed without consuming it. The next pass then takes it for a
        // blank line, which is where iLine is advanced. A '#' later in a line or inside a quoted
        // field is plain data.
        if (strText[i] == '#') {
            while (i < n && strText[i] != '\n')
                ++i;
            continue;
        }
        CsvRecord record;
        record.iLine = iLine;
        // One pass per field. The row a,"b ""x""", gives three fields: a, then b "x", then an
        // empty one, because a comma always announces another field, even at the end of the line.
        for (;;) {
            std::string strField;
            if (i < n && strText[i] == '"') {
                // Kept apart from iLine, which moves on with every line break inside the quotes:
                // an unterminated field is reported where its quote opened, not at the end of the
                // file.
                int iQuoteLine = iLine;
                ++i;
                for (;;) {
                    if (i >= n) {
                        *pstrError = LineError(iQuoteLine, "unterminated quoted field");
                        return false;
                    }
                    char ch = strText[i++];
                    if (ch == '"') {
                        // Two quotes in a row stand for one quote character and the field goes on.
                        // A single one closes it.
                        if (i < n && strText[i] == '"') {
                            strField += '"';
                            ++i;
                            continue;
                        }
                        break;
                    }
                    if (ch == '\n')
                        ++iLine;
                    strField += ch;
                }
                // After the closing quote only a comma, a line break or the end of the text may
                // follow, so "ab"c is an error and not the field abc.
                bool bEnd = i >= n || strText[i] == ',' || strText[i] == '\n' ||
                            (strText[i] == '\r' && i + 1 < n && strText[i + 1] == '\n') ||
                            (strText[i] == '\r' && i + 1 == n);
                if (!bEnd) {
                    *pstrError = LineError(iLine, "unexpected character after a closing quote");
                    return false;
                }
            } else {
                // An unquoted field runs to the next comma or line feed. Quotes that are not its
                // first character are kept as they are.
                while (i < n && strText[i] != ',' && strText[i] != '\n')
                    strField += strText[i++];
                // Removes only the CR that belongs to the line break or ends the text. A CR in the
                // middle of the field stays, and onDevice refuses it later.
                if (!strField.empty() && strField.back() == '\r' && (i >= n || strText[i] == '\n'))
                    strField.pop_back();
            }
            record.vecFields.push_back(std::move(strField));
            if (i < n && strText[i] == ',') {
                ++i;
                continue;
            }
            // Only a quoted field can leave a CR here, since the unquoted branch has already read
            // past it.
            if (i < n && strText[i] == '\r')
                ++i;
            if (i < n && strText[i] == '\n') {
                ++i;
                ++iLine;
            }
            break;
        }
        if (!fnRecord(record))
            return false;
    }
    return true;
}

// Strips blanks and tabs at both ends and keeps those inside. A string of nothing else becomes
// empty, which the number parsers read as 0.
std::string Trim(const std::string& str) {
    size_t b = str.find_first_not_of(" \t");
    if (b == std::string::npos)
        return "";
    size_t e = str.find_last_not_of(" \t");
    return str.substr(b, e - b + 1);
}

// Reads decimal digits only, without a sign. An empty or blank cell counts as 0, and on failure
// *pdw is left unchanged.
bool ParseUnsigned(const std::string& strField, uint32_t* pdw) {
    std::string str = Trim(strField);
    if (str.empty()) {
        *pdw = 0;
        return true;
    }
    uint64_t qw = 0;
    for (char ch : str) {
        if (ch < '0' || ch > '9')
            return false;
        qw = qw * 10 + static_cast<uint64_t>(ch - '0');
        // Tested after every digit, so qw never exceeds 42949672959 and cannot overflow 64 bits.
        // 4294967295 passes, while 4294967296 fails at its last digit.
        if (qw > 0xFFFFFFFFull)
            return false;
    }
    *pdw = static_cast<uint32_t>(qw);
    return true;
}

// Works like ParseUnsigned, with one optional leading sign. On failure *pi is left unchanged.
bool ParseSigned(const std::string& strField, int32_t* pi) {
    std::string str = Trim(strField);
    if (str.empty()) {
        *pi = 0;
        return true;
    }
    size_t k = 0;
    bool bNegative = false;
    if (str[0] == '-' || str[0] == '+') {
        bNegative = str[0] == '-';
        k = 1;
    }
    // A sign without digits is no number, unlike an empty cell.
    if (k == str.size())
        return false;
    int64_t ll = 0;
    for (; k < str.size(); ++k) {
        if (str[k] < '0' || str[k] > '9')
            return false;
        ll = ll * 10 + (str[k] - '0');
        // The magnitude may reach 2147483648 here because -2147483648 is a valid value. The check
        // after the sign is applied refuses the positive 2147483648.
        if (ll > 2147483648LL)
            return false;
    }
    if (bNegative)
        ll = -ll;
    if (ll > 2147483647LL)
        return false;
    *pi = static_cast<int32_t>(ll);
    return true;
}

// Derives the list and query items from the plain fields, so that the text replies agree with the
// records. A CSV row gives these items as columns of their own instead. The string arguments must
// not be null.
Device MakeDevice(const char* pszName, const char* pszId, const char* pszAddress, uint32_t dwInfo1, uint32_t dwInfo2,
                  uint32_t dwInfo3, const char* pszTime, const char* pszModel, bool bOnline, const char* pszConnectText,
                  int32_t iConnectNumber) {
    Device d;
    d.strName = pszName;
    d.strId = pszId;
    d.strAddress = pszAddress;
    d.dwInfo1 = dwInfo1;
    d.dwInfo2 = dwInfo2;
    d.dwInfo3 = dwInfo3;
    d.strTime = pszTime;
    const std::string strChannels = std::to_string(dwInfo2);
    // The channel count appears as a number in dwInfo2 and as text in list item 2 and query item
    // 2, all from the one argument.
    const std::string strListItems[6] = {pszId, pszName, strChannels, pszAddress, pszModel, bOnline ? "1" : "0"};
    for (int k = 0; k < 6; ++k)
        d.strListItems[k] = strListItems[k];
    d.strQueryItems[0] = pszName;
    d.strQueryItems[1] = pszAddress;
    d.strQueryItems[2] = strChannels;
    d.strConnectText = pszConnectText;
    d.iConnectNumber = iConnectNumber;
    return d;
}

} // namespace

// Reads the whole text into local variables and replaces pTable->vecDevices only at the end, so a
// refused file leaves the caller's table as it was. pstrError may be null, in which case messages
// go to a local string.
bool ParseDeviceTableCsv(const std::string& strText, DeviceTable* pTable, std::string* pstrError) {
    std::string strErrorSink;
    std::string& strError = pstrError ? *pstrError : strErrorSink;
    // Done before any splitting, so an overlong line is refused before its fields are copied.
    if (int iLine = FindOverlongLine(strText); iLine > 0) {
        strError = LineError(iLine, "longer than " + std::to_string(kMaxDeviceLineBytes) +
                                        " bytes (the limit of a line in a device file)");
        return false;
    }

    // The first record that is neither blank nor a comment is the header. The flag then sends all
    // later records to onDevice.
    bool bHeader = false;
    std::vector<int> vecColumnOf; // field index -> column
    // Grown as rows arrive: the count of lines is no estimate of the rows (a
    // file of blank or comment lines has none), and reserving a device for
    // every line would ask for hundreds of bytes per byte of such a file.
    std::vector<Device> vecDevices;
    // Remembers the line of each id, so that the message about a duplicate can name the first use.
    std::unordered_map<std::string, int> mapIdLine;

    // Header: every known column name once, in any order.
    auto onHeader = [&](const CsvRecord& header) -> bool {
        bool abSeen[kColumnCount] = {};
        for (const std::string& strRaw : header.vecFields) {
            // Column names match without regard to surrounding blanks or ASCII case, so " Name" is
            // the column name.
            std::string strName = Trim(strRaw);
            for (char& ch : strName)
                if (ch >= 'A' && ch <= 'Z')
                    ch = static_cast<char>(ch - 'A' + 'a');
            int iColumn = -1;
            for (int k = 0; k < kColumnCount; ++k)
                if (strName == kColumnNames[k])
                    iColumn = k;
            if (iColumn < 0) {
                strError = LineError(header.iLine, "unknown column '" + strName + "'");
                return false;
            }
            // A second column of the same name would silently overwrite the first one's cells.
            if (abSeen[iColumn]) {
                strError = LineError(header.iLine, "column '" + strName + "' appears twice");
                return false;
            }
            abSeen[iColumn] = true;
            vecColumnOf.push_back(iColumn);
        }
        // Every column is what some request answers with: a table without one
        // would answer those requests with blanks, so it is refused whole.
        std::string strMissing;
        // Collects all the missing names, so that one message lists everything the header needs.
        for (int k = 0; k < kColumnCount; ++k)
            if (!abSeen[k])
                strMissing += std::string(strMissing.empty() ? "" : ", ") + kColumnNames[k];
        if (!strMissing.empty()) {
            strError = LineError(header.iLine, "the header lacks the columns " + strMissing +
                                                   ", which requests answer with (the format: tavrin-devices(5))");
            return false;
        }
        return true;
    };

    auto onDevice = [&](CsvRecord& rec) -> bool {
        // Refused before the loop, because each field index is used to look up vecColumnOf.
        if (rec.vecFields.size() != vecColumnOf.size()) {
            strError = LineError(rec.iLine, std::to_string(rec.vecFields.size()) + " fields, but the header has " +
                                                std::to_string(vecColumnOf.size()));
            return false;
        }
        Device d;
        for (size_t f = 0; f < rec.vecFields.size(); ++f) {
            std::string& strField = rec.vecFields[f];
            int iColumn = vecColumnOf[f];
            const std::string strColumn = kColumnNames[iColumn];
            // The explicit length 4 keeps the NUL in the search set; without it the constructor
            // would stop there. Tabs separate the fields of the text replies, so a tab in a cell
            // would shift the fields behind it.
            if (strField.find_first_of(std::string("\t\r\n\0", 4)) != std::string::npos) {
                strError = LineError(rec.iLine, "column " + strColumn + " holds a tab, a line break or a NUL byte");
                return false;
            }
            bool bOk = true;
            switch (iColumn) {
            case kColName:
                d.strName = std::move(strField);
                break;
            case kColId:
                d.strId = std::move(strField);
                break;
            case kColAddress:
                d.strAddress = std::move(strField);
                break;
            case kColInfo1:
                bOk = ParseUnsigned(strField, &d.dwInfo1);
                break;
            case kColInfo2:
                bOk = ParseUnsigned(strField, &d.dwInfo2);
                break;
            case kColInfo3:
                bOk = ParseUnsigned(strField, &d.dwInfo3);
                break;
            case kColTime:
                d.strTime = std::move(strField);
                break;
            case kColConnectText:
                d.strConnectText = std::move(strField);
                break;
            case kColConnectNumber:
                bOk = ParseSigned(strField, &d.iConnectNumber);
                break;
            default:
                // The cases above take every other column, so what arrives here is a list or a
                // query column, and one range test tells them apart.
                if (iColumn >= kColList0 && iColumn <= kColList5)
                    d.strListItems[iColumn - kColList0] = std::move(strField);
                else
                    d.strQueryItems[iColumn - kColQuery0] = std::move(strField);
                break;
            }
            // Only the numeric columns can fail, and they do not move strField away, so the
            // message can still quote the cell.
            if (!bOk) {
                strError =
                    LineError(rec.iLine, "column " + strColumn + ": '" + strField + "' is not a number" +
                                             (iColumn == kColConnectNumber ? " (signed 32-bit)" : " (0..4294967295)"));
                return false;
            }
        }
        // Text cells are stored untrimmed, so only a cell without any characters is caught here.
        // Records with an empty id parameter are looked up by name, so such a device could not be
        // asked for by id.
        if (d.strId.empty()) {
            strError = LineError(rec.iLine, "the id is empty");
            return false;
        }
        // emplace does not replace an existing entry, so it->second is still the line of the first
        // use when the id is a duplicate.
        auto [it, bNew] = mapIdLine.emplace(d.strId, rec.iLine);
        if (!bNew) {
            strError = LineError(rec.iLine, "id '" + d.strId + "' already used on line " + std::to_string(it->second));
            return false;
        }
        vecDevices.push_back(std::move(d));
        return true;
    };

    bool bOk = SplitCsv(
        strText,
        [&](CsvRecord& rec) {
            if (bHeader)
                return onDevice(rec);
            bHeader = true;
            return onHeader(rec);
        },
        &strError);
    if (!bOk)
        return false;
    // Reached for empty text and for text of blank and comment lines only. A header without device
    // rows is accepted and gives an empty table.
    if (!bHeader) {
        strError = "no header row (the columns: tavrin-devices(5))";
        return false;
    }
    vecDevices.shrink_to_fit();
    // strVersion and whatever else the table holds keep their values.
    pTable->vecDevices = std::move(vecDevices);
    return true;
}

// Checks the path, reads at most one byte more than kMaxDeviceFileBytes and hands the text to
// ParseDeviceTableCsv. Messages start with the path, and a refused file leaves *pTable unchanged.
bool LoadDeviceTableCsv(const std::string& strPath, DeviceTable* pTable, std::string* pstrError) {
    std::string strErrorSink;
    std::string& strError = pstrError ? *pstrError : strErrorSink;
    namespace fs = std::filesystem;
    // With an error_code the calls report failure without throwing. A missing file passes both
    // type checks below and gets its message from the failed open.
    std::error_code ec;
    fs::file_status status = fs::status(strPath, ec);
    if (fs::is_directory(status)) {
        strError = strPath + ": is a directory, not a device file";
        return false;
    }
    // Tested before the open, because opening a pipe can block until a writer appears.
    if (fs::exists(status) && !fs::is_regular_file(status)) {
        strError = strPath + ": not a regular file (a device, pipe or socket); a device file must be a regular file";
        return false;
    }
    // Binary mode keeps CR LF as it stands and makes byte counts match the size on disk.
    std::ifstream file(strPath, std::ios::binary);
    if (!file) {
        strError = strPath + ": cannot open: " + std::strerror(errno);
        return false;
    }
    // One byte more than the limit tells a file at the limit from a larger
    // one, also when the file grows while it is read.
    uintmax_t cbSize = fs::file_size(strPath, ec);
    std::string strText;
    strText.resize(
        static_cast<size_t>(ec ? kMaxDeviceFileBytes + 1 : std::min<uintmax_t>(cbSize, kMaxDeviceFileBytes + 1)));
    // A read that comes up short sets eofbit and failbit but not badbit. Hence only bad() counts
    // as an error, and gcount() gives the true length.
    file.read(strText.data(), static_cast<std::streamsize>(strText.size()));
    if (file.bad()) {
        strError = strPath + ": read error";
        return false;
    }
    strText.resize(static_cast<size_t>(file.gcount()));
    // After a short read the stream is no longer good and peek returns end of file, so only a
    // buffer that was filled completely leads to another read.
    if (strText.size() <= kMaxDeviceFileBytes && file.peek() != std::char_traits<char>::eof()) {
        // The file grew beyond its size while it was read.
        size_t cbOld = strText.size();
        strText.resize(kMaxDeviceFileBytes + 1);
        file.read(strText.data() + cbOld, static_cast<std::streamsize>(strText.size() - cbOld));
        strText.resize(cbOld + static_cast<size_t>(file.gcount()));
    }
    if (strText.size() > kMaxDeviceFileBytes) {
        // The number of the line in which the limit is crossed: one more than the line feeds
        // within the first kMaxDeviceFileBytes bytes.
        int iLine = 1 + static_cast<int>(std::count(strText.begin(), strText.begin() + kMaxDeviceFileBytes, '\n'));
        strError = strPath + ": line " + std::to_string(iLine) + ": the file goes on past " +
                   std::to_string(kMaxDeviceFileBytes) + " bytes (64 MiB), the limit of a device file";
        return false;
    }
    try {
        if (!ParseDeviceTableCsv(strText, pTable, &strError)) {
            strError = strPath + ": " + strError;
            return false;
        }
    } catch (const std::bad_alloc&) {
        strError = strPath + ": not enough memory for the devices of this file";
        return false;
    }
    return true;
}

// Keep in sync with examples/devices.csv (a test compares the two).
// List items: id;name;channels;address;model;online. Query items: name;address;channels.
DeviceTable DefaultDeviceTable() {
    DeviceTable table;
    table.vecDevices = {
        MakeDevice("Cam-East", "NVS-1001", "10.1.2.3/8000", 2, 1, 1, "2024-05-14 08:30:00", "IPC-B200", true,
                   "10.1.2.3:8000/live", 5001),
        MakeDevice("Cam-West", "NVS-1002", "10.1.2.4/8000", 2, 1, 1, "2024-05-14 08:31:12", "IPC-B200", true,
                   "10.1.2.4:8000/live", 5002),
        MakeDevice("lobby-01", "NVS-1003", "10.1.3.10/8000", 2, 1, 1, "2024-05-13 17:02:45", "IPC-D120", true,
                   "10.1.3.10:8000/live", 5003),
        MakeDevice("lobby-02", "NVS-1004", "10.1.3.11/8000", 2, 1, 0, "2024-05-10 09:15:00", "IPC-D120", false,
                   "10.1.3.11:8000/live", 5004),
        MakeDevice("Parking-North", "NVS-1005", "10.1.4.20/8001", 1, 4, 1, "2024-05-14 06:00:03", "NVS-4C", true,
                   "10.1.4.20:8001/ch", 5005),
        MakeDevice("Parking-South", "NVS-1006", "10.1.4.21/8001", 1, 4, 1, "2024-05-14 06:00:07", "NVS-4C", true,
                   "10.1.4.21:8001/ch", 5006),
        MakeDevice("Warehouse-Dock", "NVS-1007", "10.2.0.15/9000", 1, 8, 1, "2024-05-12 22:48:31", "NVS-8C", true,
                   "10.2.0.15:9000/ch", 5007),
        MakeDevice("server-room", "NVS-1008", "10.2.0.16/9000", 2, 1, 1, "2024-05-14 08:29:58", "IPC-M50", true,
                   "10.2.0.16:9000/live", 5008),
        MakeDevice("Gate-Main", "NVS-1009", "192.168.10.50/8000", 2, 2, 1, "2024-05-14 07:45:10", "IPC-Z300", true,
                   "192.168.10.50:8000", 5009),
        MakeDevice("Gate-Service", "NVS-1010", "192.168.10.51/8000", 2, 1, 0, "2024-05-01 12:00:00", "IPC-B200", false,
                   "192.168.10.51:8000", 5010),
        MakeDevice("Roof, Tower A", "NVS-1011", "172.16.5.7/7000", 1, 16, 1, "2024-05-14 05:30:00", "DVR-16 \"Pro\"",
                   true, "172.16.5.7:7000/ch", 5011),
        MakeDevice("Hall-B-PTZ", "NVS-1012", "172.16.5.8/7000", 3, 1, 1, "2024-05-14 08:02:19", "PTZ-30X", true,
                   "172.16.5.8:7000/ptz", 5012),
    };
    return table;
}

DeviceTable GenerateDeviceTable(int iCount) {
    DeviceTable table;
    if (iCount <= 0)
        return table;
    table.vecDevices.reserve(static_cast<size_t>(iCount));
    for (int i = 0; i < iCount; ++i) {
        char szName[32], szId[32], szAddress[40], szTime[32], szConnect[48];
        std::snprintf(szName, sizeof szName, "gen-%05d", i);
        std::snprintf(szId, sizeof szId, "GEN-%06d", i);
        // The low 24 bits of i become the last three parts of the address, so addresses differ for
        // the first 16777216 devices.
        std::snprintf(szAddress, sizeof szAddress, "10.%d.%d.%d/%d", (i >> 16) & 255, (i >> 8) & 255, i & 255,
                      8000 + i % 100);
        std::snprintf(szTime, sizeof szTime, "2024-01-01 %02d:%02d:%02d", (i / 3600) % 24, (i / 60) % 60, i % 60);
        std::snprintf(szConnect, sizeof szConnect, "10.%d.%d.%d:%d", (i >> 16) & 255, (i >> 8) & 255, i & 255,
                      8000 + i % 100);
        uint32_t dwChannels = static_cast<uint32_t>(1 << (i % 5)); // 1, 2, 4, 8, 16
        // Every seventh device (i = 6, 13, 20 ...) is offline, both in dwInfo3 and in the online
        // list item.
        table.vecDevices.push_back(MakeDevice(szName, szId, szAddress, 1 + static_cast<uint32_t>(i % 3), dwChannels,
                                              i % 7 == 6 ? 0 : 1, szTime, i % 2 ? "NVS-4C" : "IPC-B200", i % 7 != 6,
                                              szConnect, 10000 + i));
    }
    return table;
}

} // namespace tavrin::dirserver

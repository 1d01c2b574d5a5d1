#include "render.h"

#include "tavrin/tavrin.h"

namespace tavrin::cli {

namespace {

// Display width of a UTF-8 text: one column per code point.
std::size_t DisplayWidth(std::string_view sv) {
    std::size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 gives 0x80 and they
    // are not counted. The bytes C3 A9 take one column: C3 masks to C0, A9 to 80.
    for (char ch : sv)
        if ((static_cast<unsigned char>(ch) & 0xC0u) != 0x80u)
            ++n;
    return n;
}

// Keys are padded by byte count, which equals their width because the callers pass ASCII literals.
// With "address" (7) as the longest key, "name" gets 7 - 4 + 2 = 5 blanks.
void PrintPairs(std::ostream& os, const std::vector<std::pair<std::string, std::string>>& vecPairs,
                const std::string& strIndent) {
    std::size_t cchKey = 0;
    for (const auto& pair : vecPairs)
        cchKey = pair.first.size() > cchKey ? pair.first.size() : cchKey;
    for (const auto& pair : vecPairs)
        os << strIndent << pair.first << std::string(cchKey - pair.first.size() + 2, ' ') << Printable(pair.second)
           << '\n';
}

} // namespace

std::string Printable(std::string_view sv) {
    std::string str(sv);
    // Bytes from 0x80 up stay, so UTF-8 survives. Tabs and line feeds are replaced too, which
    // keeps a value from breaking its line or column.
    for (char& ch : str)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F)
            ch = '?';
    return str;
}

namespace {

// Whether the detail of the thread's last request (Tavrin_LastRequestError)
// explains this result: it is the detail of the same failure.
bool DetailExplains(std::int32_t iResult, std::int32_t iDetail) {
    switch (iDetail) {
    case TAVRIN_REQ_SERVER_TIMEOUT:
    case TAVRIN_REQ_NO_REPLY:
        return iResult == TAVRIN_ERR_TIMEOUT;
    case TAVRIN_REQ_LINK_LOST:
    case TAVRIN_REQ_SEND_FAILED:
        return iResult == TAVRIN_ERR_CONNECTION_LOST;
    case TAVRIN_REQ_CLOSED:
        return iResult == TAVRIN_ERR_NO_HANDLE;
    default:
        return iDetail >= TAVRIN_LOGON_UNRESOLVED && iDetail <= TAVRIN_LOGON_CANCELLED &&
               iResult == TAVRIN_ERR_CONNECTION_LOST;
    }
}

} // namespace

std::int32_t ResultOfDetail(std::int32_t iDetail) {
    for (std::int32_t iResult : {TAVRIN_ERR_TIMEOUT, TAVRIN_ERR_CONNECTION_LOST, TAVRIN_ERR_NO_HANDLE})
        if (DetailExplains(iResult, iDetail))
            return iResult;
    return TAVRIN_ERR_TIMEOUT;
}

std::string ResultDetailText(std::int32_t iResult) {
    const std::int32_t iDetail = Tavrin_LastRequestError();
    if (iResult == 0 || !DetailExplains(iResult, iDetail))
        return std::string();
    // The probe keeps the library's default reply wait.
    if (iDetail == TAVRIN_REQ_NO_REPLY)
        return "no reply within 5000 ms";
    if (iDetail >= TAVRIN_LOGON_UNRESOLVED && iDetail <= TAVRIN_LOGON_CANCELLED)
        return "the reconnect failed (" + std::to_string(iDetail) + "): " + Tavrin_ResultText(iDetail);
    return Tavrin_ResultText(iDetail);
}

std::string ResultLine(std::int32_t iResult) {
    const std::string strDetail = ResultDetailText(iResult);
    return std::to_string(iResult) + ": " + (strDetail.empty() ? Tavrin_ResultText(iResult) : strDetail);
}

void CTable::AddColumn(std::string strHeader, bool bRightAlign) {
    m_vecColumns.push_back(Column{std::move(strHeader), bRightAlign});
}

// Add the columns before the rows: a row is cut, or filled with empty cells, to the column count
// at this moment. Cells are cleaned here so that Print measures the same text it writes.
void CTable::AddRow(std::vector<std::string> vecCells) {
    for (std::string& str : vecCells)
        str = Printable(str);
    vecCells.resize(m_vecColumns.size());
    m_vecRows.push_back(std::move(vecCells));
}

void CTable::Print(std::ostream& os, const std::string& strIndent) const {
    std::vector<std::size_t> vecWidth;
    for (const Column& col : m_vecColumns)
        vecWidth.push_back(DisplayWidth(col.strHeader));
    // Each width ends as the maximum of the header and all cells, so the padding subtraction in
    // printRow cannot go below zero.
    for (const auto& row : m_vecRows)
        for (std::size_t i = 0; i < row.size(); ++i)
            vecWidth[i] = DisplayWidth(row[i]) > vecWidth[i] ? DisplayWidth(row[i]) : vecWidth[i];
    auto printRow = [&](const std::vector<std::string>& row) {
        std::string strLine = strIndent;
        for (std::size_t i = 0; i < row.size(); ++i) {
            const std::string strPad(vecWidth[i] - DisplayWidth(row[i]), ' ');
            // The last cell gets no separator and, when left-aligned, no padding behind it. A
            // right-aligned last column still needs its padding in front.
            const bool bLast = i + 1 == row.size();
            if (m_vecColumns[i].bRightAlign)
                strLine += strPad + row[i];
            else
                strLine += row[i] + (bLast ? "" : strPad);
            if (!bLast)
                strLine += "  ";
        }
        os << strLine << '\n';
    };
    std::vector<std::string> vecHeader;
    for (const Column& col : m_vecColumns)
        vecHeader.push_back(col.strHeader);
    printRow(vecHeader);
    for (const auto& row : m_vecRows)
        printRow(row);
}

void PrintBinaryDevice(std::ostream& os, const BinaryDevice& dev, const std::string& strIndent) {
    PrintPairs(os,
               {{"name", dev.strName},
                {"id", dev.strId},
                {"address", dev.Address()},
                {"info1", std::to_string(dev.dwInfo1)},
                {"info2", std::to_string(dev.dwInfo2)},
                {"info3", std::to_string(dev.dwInfo3)},
                {"time", dev.strTime}},
               strIndent);
}

void PrintTextQueryAnswer(std::ostream& os, const TextQueryAnswer& ans, const std::string& strIndent) {
    // Named by what the reference server's columns query0..query2 hold.
    PrintPairs(os, {{"name", ans.strItem0}, {"address", ans.strItem1}, {"channels", std::to_string(ans.iItem2)}},
               strIndent);
}

void PrintConnectAnswer(std::ostream& os, const ConnectAnswer& ans, const std::string& strIndent) {
    PrintPairs(os, {{"text", ans.strText}, {"number", std::to_string(ans.iNumber)}}, strIndent);
}

// An empty list still prints the header line. Cells are matched to columns by position, so both
// must keep the same order.
void PrintBinaryList(std::ostream& os, const std::vector<BinaryDevice>& vec, const std::string& strIndent) {
    CTable table;
    table.AddColumn("NAME");
    table.AddColumn("ID");
    table.AddColumn("ADDRESS");
    table.AddColumn("INFO1", true);
    table.AddColumn("INFO2", true);
    table.AddColumn("INFO3", true);
    table.AddColumn("TIME");
    for (const BinaryDevice& dev : vec)
        table.AddRow({dev.strName, dev.strId, dev.Address(), std::to_string(dev.dwInfo1), std::to_string(dev.dwInfo2),
                      std::to_string(dev.dwInfo3), dev.strTime});
    table.Print(os, strIndent);
}

void PrintTextList(std::ostream& os, const std::vector<TextEntry>& vec, const std::string& strIndent) {
    CTable table;
    // Items 0..5 titled by what the reference server's columns list0..list5
    // hold (tavrin-devices(5)); the JSON keeps the neutral item0..item5.
    table.AddColumn("ID");
    table.AddColumn("NAME");
    table.AddColumn("CHANNELS", true);
    table.AddColumn("ADDRESS");
    table.AddColumn("MODEL");
    table.AddColumn("ONLINE", true);
    for (const TextEntry& e : vec)
        table.AddRow(
            {e.strItem0, e.strItem1, std::to_string(e.iItem2), e.strItem3, e.strItem4, std::to_string(e.iItem5)});
    table.Print(os, strIndent);
}

Json BinaryDeviceJson(const BinaryDevice& dev) {
    Json json = Json::object();
    json["name"] = JsonText(dev.strName);
    json["id"] = JsonText(dev.strId);
    json["address"] = JsonText(dev.Address());
    // The joined address cannot be split back reliably when a part itself contains "/", so both
    // parts are also given on their own.
    json["address_part1"] = JsonText(dev.strAddrPart1);
    json["address_part2"] = JsonText(dev.strAddrPart2);
    json["info1"] = dev.dwInfo1;
    json["info2"] = dev.dwInfo2;
    json["info3"] = dev.dwInfo3;
    json["time"] = JsonText(dev.strTime);
    return json;
}

Json TextEntryJson(const TextEntry& e) {
    Json json = Json::object();
    json["item0"] = JsonText(e.strItem0);
    json["item1"] = JsonText(e.strItem1);
    json["item2"] = e.iItem2;
    json["item3"] = JsonText(e.strItem3);
    json["item4"] = JsonText(e.strItem4);
    json["item5"] = e.iItem5;
    return json;
}

Json TextQueryAnswerJson(const TextQueryAnswer& ans) {
    Json json = Json::object();
    json["item0"] = JsonText(ans.strItem0);
    json["item1"] = JsonText(ans.strItem1);
    json["item2"] = ans.iItem2;
    return json;
}

Json ConnectAnswerJson(const ConnectAnswer& ans) {
    Json json = Json::object();
    json["text"] = JsonText(ans.strText);
    json["number"] = ans.iNumber;
    return json;
}

void AddResult(Json* pJson, std::int32_t iResult) {
    (*pJson)["result"] = iResult;
    if (const std::string strDetail = ResultDetailText(iResult); !strDetail.empty()) {
        (*pJson)["request_error"] = Tavrin_LastRequestError();
        (*pJson)["request_error_text"] = strDetail;
    }
    (*pJson)["result_text"] = Tavrin_ResultText(iResult);
}

// A total of -1 means the expected number is not known. bBinary must match the path of the
// request: received counts both vectors, but entries takes only the chosen one.
void AddListMembers(Json* pJson, const ListOutcome& list, bool bBinary) {
    Json& json = *pJson;
    json["total"] = list.iTotal;
    json["received"] = list.Received();
    json["complete"] = list.bComplete;
    json["replies"] = list.nReplies;
    Json entries = Json::array();
    if (bBinary)
        for (const BinaryDevice& dev : list.vecBinary)
            entries.push_back(BinaryDeviceJson(dev));
    else
        for (const TextEntry& e : list.vecText)
            entries.push_back(TextEntryJson(e));
    json["entries"] = std::move(entries);
}

} // namespace tavrin::cli

#include "render.h"

#include "tavrin/tavrin.h"

namespace tavrin::cli {

namespace {

// Display width of a UTF-8 text: one column per code point.
std::size_t DisplayWidth(std::string_view sv) {
    std::size_t n = 0;
    for (char ch : sv)
        if ((static_cast<unsigned char>(ch) & 0xC0u) != 0x80u)
            ++n;
    return n;
}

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
    for (char& ch : str)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F)
            ch = '?';
    return str;
}

std::string ResultLine(std::int32_t iResult) {
    return std::to_string(iResult) + ": " + Tavrin_ResultText(iResult);
}

void CTable::AddColumn(std::string strHeader, bool bRightAlign) {
    m_vecColumns.push_back(Column{std::move(strHeader), bRightAlign});
}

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
    for (const auto& row : m_vecRows)
        for (std::size_t i = 0; i < row.size(); ++i)
            vecWidth[i] = DisplayWidth(row[i]) > vecWidth[i] ? DisplayWidth(row[i]) : vecWidth[i];
    auto printRow = [&](const std::vector<std::string>& row) {
        std::string strLine = strIndent;
        for (std::size_t i = 0; i < row.size(); ++i) {
            const std::string strPad(vecWidth[i] - DisplayWidth(row[i]), ' ');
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
    PrintPairs(os, {{"item0", ans.strItem0}, {"item1", ans.strItem1}, {"item2", std::to_string(ans.iItem2)}},
               strIndent);
}

void PrintConnectAnswer(std::ostream& os, const ConnectAnswer& ans, const std::string& strIndent) {
    PrintPairs(os, {{"text", ans.strText}, {"number", std::to_string(ans.iNumber)}}, strIndent);
}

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
    table.AddColumn("ITEM0");
    table.AddColumn("ITEM1");
    table.AddColumn("ITEM2", true);
    table.AddColumn("ITEM3");
    table.AddColumn("ITEM4");
    table.AddColumn("ITEM5", true);
    for (const TextEntry& e : vec)
        table.AddRow(
            {e.strItem0, e.strItem1, std::to_string(e.iItem2), e.strItem3, e.strItem4, std::to_string(e.iItem5)});
    table.Print(os, strIndent);
}

void WriteBinaryDevice(CJsonWriter& json, const BinaryDevice& dev) {
    json.BeginObject()
        .Member("name", dev.strName)
        .Member("id", dev.strId)
        .Member("address", dev.Address())
        .Member("address_part1", dev.strAddrPart1)
        .Member("address_part2", dev.strAddrPart2)
        .Member("info1", dev.dwInfo1)
        .Member("info2", dev.dwInfo2)
        .Member("info3", dev.dwInfo3)
        .Member("time", dev.strTime)
        .EndObject();
}

void WriteTextEntry(CJsonWriter& json, const TextEntry& e) {
    json.BeginObject()
        .Member("item0", e.strItem0)
        .Member("item1", e.strItem1)
        .Member("item2", e.iItem2)
        .Member("item3", e.strItem3)
        .Member("item4", e.strItem4)
        .Member("item5", e.iItem5)
        .EndObject();
}

void WriteTextQueryAnswer(CJsonWriter& json, const TextQueryAnswer& ans) {
    json.BeginObject()
        .Member("item0", ans.strItem0)
        .Member("item1", ans.strItem1)
        .Member("item2", ans.iItem2)
        .EndObject();
}

void WriteConnectAnswer(CJsonWriter& json, const ConnectAnswer& ans) {
    json.BeginObject().Member("text", ans.strText).Member("number", ans.iNumber).EndObject();
}

void WriteResult(CJsonWriter& json, std::int32_t iResult) {
    json.Member("result", iResult).Member("result_text", Tavrin_ResultText(iResult));
}

void WriteListMembers(CJsonWriter& json, const ListOutcome& list, bool bBinary) {
    json.Member("total", list.iTotal)
        .Member("received", static_cast<std::int64_t>(list.Received()))
        .Member("complete", list.bComplete)
        .Member("replies", static_cast<std::int64_t>(list.nReplies));
    json.Key("entries").BeginArray();
    if (bBinary)
        for (const BinaryDevice& dev : list.vecBinary)
            WriteBinaryDevice(json, dev);
    else
        for (const TextEntry& e : list.vecText)
            WriteTextEntry(json, e);
    json.EndArray();
}

} // namespace tavrin::cli

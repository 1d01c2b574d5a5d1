// Output of the probe: aligned text tables for people, JSON members for
// scripts. Shared by the single commands and the demo report.
#pragma once

#include "json_out.h"
#include "probe.h"

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::cli {

// A text safe to print on a terminal: control bytes become '?'.
std::string Printable(std::string_view sv);

// "CODE: TEXT" with the library's text for the result code.
// "CODE: text" for a request's result; when the calling thread's
// Tavrin_LastRequestError explains it (the server answered TIMEOUT, no
// reply, the link was lost, the reconnect failed and why), its text.
std::string ResultLine(std::int32_t iResult);
// That detail's text alone; empty when it does not explain the result.
std::string ResultDetailText(std::int32_t iResult);
// The result code that a request detail stands for (302 when none fits).
std::int32_t ResultOfDetail(std::int32_t iDetail);

// Columns sized to their widest cell; numbers right-aligned.
class CTable {
public:
    void AddColumn(std::string strHeader, bool bRightAlign = false);
    void AddRow(std::vector<std::string> vecCells);
    void Print(std::ostream& os, const std::string& strIndent = "") const;
    std::size_t RowCount() const { return m_vecRows.size(); }

private:
    struct Column {
        std::string strHeader;
        bool bRightAlign = false;
    };
    std::vector<Column> m_vecColumns;
    std::vector<std::vector<std::string>> m_vecRows;
};

// Text forms.
void PrintBinaryDevice(std::ostream& os, const BinaryDevice& dev, const std::string& strIndent);
void PrintTextQueryAnswer(std::ostream& os, const TextQueryAnswer& ans, const std::string& strIndent);
void PrintConnectAnswer(std::ostream& os, const ConnectAnswer& ans, const std::string& strIndent);
void PrintBinaryList(std::ostream& os, const std::vector<BinaryDevice>& vec, const std::string& strIndent);
void PrintTextList(std::ostream& os, const std::vector<TextEntry>& vec, const std::string& strIndent);

// JSON forms: one object value each.
Json BinaryDeviceJson(const BinaryDevice& dev);
Json TextEntryJson(const TextEntry& entry);
Json TextQueryAnswerJson(const TextQueryAnswer& ans);
Json ConnectAnswerJson(const ConnectAnswer& ans);
// Adds the "result" and "result_text" members.
void AddResult(Json* pJson, std::int32_t iResult);
// Adds "total", "received", "complete", "replies" and the "entries" array of a list.
void AddListMembers(Json* pJson, const ListOutcome& list, bool bBinary);

} // namespace tavrin::cli

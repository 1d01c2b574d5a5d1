/*
 * Turns a log-on error code into a one-word cause for scripts and a phrase for people.
 * DescribeLogonFailure starts from the library's own code and text, then looks at the host text
 * only for the two codes that concern the address, where a more exact cause may replace the first
 * one.
 */
#include "logon_check.h"

#include "tavrin/tavrin.h"

#include <cstring>

namespace tavrin::cli {

namespace {

// Four decimal parts of 0 to 255, nothing else.
bool IsDottedQuad(const std::string& str) {
    int nParts = 0;
    std::size_t i = 0;
    // The end position is included so that a missing last part is seen: "1.2.3." comes back here
    // with no digits left and is refused.
    while (i <= str.size()) {
        std::size_t nDigits = 0;
        int iValue = 0;
        // Stopping after four digits keeps iValue at 9999 or less, so a long run of digits cannot
        // overflow it; four digits are then refused below.
        while (i < str.size() && str[i] >= '0' && str[i] <= '9' && nDigits < 4) {
            iValue = iValue * 10 + (str[i] - '0');
            ++i;
            ++nDigits;
        }
        if (nDigits == 0 || nDigits > 3 || iValue > 255)
            return false;
        ++nParts;
        if (i == str.size())
            break;
        if (str[i] != '.')
            return false;
        ++i;
    }
    return nParts == 4;
}

bool OnlyDigitsAndDots(const std::string& str) {
    return !str.empty() && str.find_first_not_of("0123456789.") == std::string::npos;
}

const char* CauseWord(std::int32_t iCode) {
    switch (iCode) {
    case TAVRIN_LOGON_UNRESOLVED:
        return "not_resolved";
    case TAVRIN_LOGON_DUPLICATE:
        return "duplicate";
    case TAVRIN_LOGON_TABLE_FULL:
        return "table_full";
    case TAVRIN_LOGON_BAD_ADDRESS:
        return "bad_address";
    case TAVRIN_LOGON_REFUSED:
        return "refused";
    case TAVRIN_LOGON_NO_ANSWER:
        return "no_answer";
    case TAVRIN_LOGON_UNREACHABLE:
        return "unreachable";
    case TAVRIN_LOGON_NO_SOCKET:
        return "no_socket";
    case TAVRIN_LOGON_CANCELLED:
        return "cancelled";
    default:
        return "library_refused";
    }
}

} // namespace

LogonDiagnosis DescribeLogonFailure(const std::string& strHost, std::int32_t iCode) {
    LogonDiagnosis diag;
    diag.iCode = iCode;
    diag.strCause = CauseWord(iCode);
    // The library's text without its "log-on: ", which the line says already.
    std::string strText = Tavrin_ResultText(iCode);
    // rfind with position 0 matches only at the start, so the same words further inside the text
    // stay.
    if (strText.rfind("log-on: ", 0) == 0)
        strText.erase(0, std::strlen("log-on: "));
    diag.strText = std::to_string(iCode) + ": " + strText;
    if (iCode == TAVRIN_LOGON_UNRESOLVED || iCode == TAVRIN_LOGON_BAD_ADDRESS) {
        // Texts that look like addresses the library cannot take: say why.
        if (strHost.find(':') != std::string::npos) {
            diag.strCause = "ipv6";
            diag.strText += " ('" + strHost + "' is an IPv6 address, and the library speaks IPv4 only)";
        } else if (OnlyDigitsAndDots(strHost) && !IsDottedQuad(strHost)) {
            diag.strCause = "not_ipv4";
            diag.strText += " ('" + strHost + "' is not a dotted IPv4 address: four numbers from 0 to 255)";
        }
    }
    return diag;
}

} // namespace tavrin::cli

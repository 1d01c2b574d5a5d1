// A minimal check recorder for the Windows test programs, which run under
// Wine without a test framework: one line per check, a summary line at the
// end, and the exit code of the program.
#pragma once

#include <cstdio>
#include <string>

namespace tavrin::wintest {

class CCheckList {
public:
    // Records one check and prints "PASS name" or "FAIL name: detail".
    bool Check(bool bOk, const std::string& strName, const std::string& strDetail = std::string()) {
        if (bOk) {
            ++m_iPassed;
            std::printf("PASS %s\n", strName.c_str());
        } else {
            ++m_iFailed;
            std::printf("FAIL %s%s%s\n", strName.c_str(), strDetail.empty() ? "" : ": ", strDetail.c_str());
        }
        std::fflush(stdout);
        return bOk;
    }

    // An observation that is printed but not judged (measured times, codes
    // that differ between Windows and Wine).
    void Note(const std::string& strText) {
        std::printf("NOTE %s\n", strText.c_str());
        std::fflush(stdout);
    }

    // Prints "N passed, M failed"; the program's exit code.
    int Summary() const {
        std::printf("%d passed, %d failed\n", m_iPassed, m_iFailed);
        std::fflush(stdout);
        return m_iFailed == 0 ? 0 : 1;
    }

    int Failed() const { return m_iFailed; }

private:
    int m_iPassed = 0;
    int m_iFailed = 0;
};

// "expected X, got Y" for integer checks.
inline std::string ExpectedGot(long long llExpected, long long llGot) {
    return "expected " + std::to_string(llExpected) + ", got " + std::to_string(llGot);
}

} // namespace tavrin::wintest

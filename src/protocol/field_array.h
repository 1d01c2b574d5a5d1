// The fields of the most recent command frame: one copy of the frame's text
// and the position of each tab-separated field in it, so that splitting a
// frame costs one copy and one pass over its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// The first cSep in [p, pEnd), or nullptr. Eight bytes at a time, inline:
// fields and items are short, and a library call per item costs more than
// the search itself.
inline const char* FindByte(const char* p, const char* pEnd, char cSep) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHighs = 0x8080808080808080ull;
    const std::uint64_t qPattern = kOnes * static_cast<std::uint8_t>(cSep);
    while (pEnd - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, sizeof w);
        const std::uint64_t x = w ^ qPattern;
        const std::uint64_t qMask = (x - kOnes) & ~x & kHighs;
        // The lowest marked byte is always a real match (little-endian load).
        if (qMask != 0)
            return p + (__builtin_ctzll(qMask) >> 3);
        p += 8;
    }
    for (; p < pEnd; ++p)
        if (*p == cSep)
            return p;
    return nullptr;
}

class CFieldArray {
public:
    explicit CFieldArray(std::size_t nCapacity = 1024) : m_nCapacity(nCapacity) { m_vecFields.reserve(nCapacity); }

    // Replaces the fields with those of svText split at cSep: s separators
    // give s+1 fields (empty ones included); fields past the capacity are
    // dropped. Returns the number of fields stored.
    std::size_t Assign(std::string_view svText, char cSep) {
        m_strText.assign(svText.data(), svText.size());
        m_vecFields.clear();
        const char* pBegin = m_strText.data();
        const char* pEnd = pBegin + m_strText.size();
        const char* p = pBegin;
        while (m_vecFields.size() < m_nCapacity) {
            const char* pSep = FindByte(p, pEnd, cSep);
            const char* pFieldEnd = pSep ? pSep : pEnd;
            m_vecFields.push_back(
                Span{static_cast<std::uint32_t>(p - pBegin), static_cast<std::uint32_t>(pFieldEnd - p)});
            if (pSep == nullptr)
                break;
            p = pFieldEnd + 1;
        }
        return m_vecFields.size();
    }

    // Bounds-checked: a field the frame did not have is the empty text.
    std::string_view GetAt(std::size_t nIndex) const {
        if (nIndex >= m_vecFields.size())
            return std::string_view();
        return std::string_view(m_strText.data() + m_vecFields[nIndex].m_nOffset, m_vecFields[nIndex].m_nLength);
    }
    std::size_t GetCount() const { return m_vecFields.size(); }
    std::size_t GetCapacity() const { return m_nCapacity; }

    // Replaces one field (diagnostics and tests; not on the receive path).
    void SetAt(std::size_t nIndex, std::string_view svValue) {
        if (nIndex >= m_nCapacity)
            return;
        std::vector<std::string> vecCopy;
        for (std::size_t i = 0; i < m_vecFields.size() || i <= nIndex; ++i)
            vecCopy.emplace_back(i == nIndex ? svValue : GetAt(i));
        m_strText.clear();
        m_vecFields.clear();
        for (const auto& s : vecCopy) {
            m_vecFields.push_back(
                Span{static_cast<std::uint32_t>(m_strText.size()), static_cast<std::uint32_t>(s.size())});
            m_strText += s;
        }
    }

private:
    struct Span {
        std::uint32_t m_nOffset;
        std::uint32_t m_nLength;
    };
    std::size_t m_nCapacity;
    std::string m_strText;
    std::vector<Span> m_vecFields;
};

} // namespace tavrin

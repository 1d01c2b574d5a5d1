// The fields of the most recent command frame: one copy of the frame's text,
// the position of each tab-separated field in it and the positions of the
// item separators inside the fields, so that splitting a frame and the items
// of its list entries costs one copy and one pass over its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define TAVRIN_FIELDS_SSE2 1
#endif

namespace tavrin {

// Which of 16 bytes are of interest to the command splitter: bit i stands for
// byte i.
struct SBlockMasks {
    std::uint32_t m_nFieldSep; // the field separator
    std::uint32_t m_nItemSep;  // the item separator
    std::uint32_t m_nStop;     // NUL or line feed: the body or the command may end here
};

// Byte by byte; the reference for the vector version and its fallback.
inline SBlockMasks BlockMasksPortable(const char* p, char cFieldSep, char cItemSep) {
    SBlockMasks m{0, 0, 0};
    for (unsigned i = 0; i < 16; ++i) {
        const std::uint32_t nBit = 1u << i;
        m.m_nFieldSep |= p[i] == cFieldSep ? nBit : 0;
        m.m_nItemSep |= p[i] == cItemSep ? nBit : 0;
        m.m_nStop |= p[i] == '\0' || p[i] == '\n' ? nBit : 0;
    }
    return m;
}

// The masks of the 16 bytes at p (all readable).
inline SBlockMasks BlockMasks(const char* p, char cFieldSep, char cItemSep) {
#ifdef TAVRIN_FIELDS_SSE2
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i vStop = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_setzero_si128()), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n')));
    return SBlockMasks{static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(cFieldSep)))),
                       static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(cItemSep)))),
                       static_cast<std::uint32_t>(_mm_movemask_epi8(vStop))};
#else
    return BlockMasksPortable(p, cFieldSep, cItemSep);
#endif
}

class CFieldArray {
public:
    // The text is followed by at least this many readable bytes, so that
    // fixed-width copies out of a field or an item may read past its end.
    static constexpr std::size_t kTextPad = 32;

    explicit CFieldArray(std::size_t nCapacity = 1024) : m_nCapacity(nCapacity) { Reserve(0); }

    // Replaces the fields with those of a command text: the cbMax bytes at
    // pBody, which end earlier at a NUL byte, cut before the first "\n\n\n".
    // The text is split at cFieldSep as Assign does, and the positions of
    // cItemSep inside each field are recorded for FieldItems. Reads no byte
    // outside [pBody, pBody + cbMax). Returns the number of fields stored.
    std::size_t AssignCommand(const char* pBody, std::size_t cbMax, char cFieldSep, char cItemSep) {
        Reserve(cbMax);
        m_cItemSep = cItemSep;
        char* pText = m_vecText.data();
        Span* pSpans = m_vecSpans.data();
        std::uint32_t* pSeps = m_vecItemSeps.data();
        std::size_t nFields = 0;
        std::uint32_t nSeps = 0, nFirstSep = 0, nStart = 0;
        std::size_t nEnd = cbMax;
        for (std::size_t nPos = 0; nPos < cbMax; nPos += 16) {
            // The block is copied as a whole (the text is padded); a short
            // last block is read through a zeroed copy, whose padding then
            // reads as NUL at the end of the body.
            const char* pBlock = pBody + nPos;
            char achTail[16];
            if (cbMax - nPos < 16) {
                std::memset(achTail, 0, sizeof achTail);
                std::memcpy(achTail, pBlock, cbMax - nPos);
                pBlock = achTail;
            }
            std::memcpy(pText + nPos, pBlock, 16);
            const SBlockMasks m = BlockMasks(pBlock, cFieldSep, cItemSep);
            std::uint32_t nLimit = 16;
            if (m.m_nStop != 0) {
                for (std::uint32_t nStop = m.m_nStop; nStop != 0; nStop &= nStop - 1) {
                    const std::uint32_t nBit = static_cast<std::uint32_t>(__builtin_ctz(nStop));
                    const std::size_t nAt = nPos + nBit;
                    if (pBlock[nBit] == '\0' || (nAt + 2 < cbMax && pBody[nAt + 1] == '\n' && pBody[nAt + 2] == '\n')) {
                        nLimit = nBit;
                        nEnd = nAt;
                        break;
                    }
                }
            }
            // Separators in stream order; an item separator is always
            // recorded and kept only when it is one.
            std::uint32_t nSepMask = (m.m_nFieldSep | m.m_nItemSep) & ((1u << nLimit) - 1u);
            for (; nSepMask != 0; nSepMask &= nSepMask - 1) {
                const std::uint32_t nBit = static_cast<std::uint32_t>(__builtin_ctz(nSepMask));
                const std::uint32_t nAt = static_cast<std::uint32_t>(nPos) + nBit;
                pSeps[nSeps] = nAt;
                if ((m.m_nFieldSep >> nBit) & 1u) {
                    pSpans[nFields++] = Span{nStart, nAt - nStart, nFirstSep, nSeps};
                    nStart = nAt + 1;
                    nFirstSep = nSeps;
                } else {
                    ++nSeps;
                }
            }
            if (nLimit < 16)
                break;
        }
        pSpans[nFields++] = Span{nStart, static_cast<std::uint32_t>(nEnd) - nStart, nFirstSep, nSeps};
        m_nCount = nFields < m_nCapacity ? nFields : m_nCapacity;
        return m_nCount;
    }

    // Bounds-checked: a field the frame did not have is the empty text.
    std::string_view GetAt(std::size_t nIndex) const {
        if (nIndex >= m_nCount)
            return std::string_view();
        return std::string_view(m_vecText.data() + m_vecSpans[nIndex].m_nOffset, m_vecSpans[nIndex].m_nLength);
    }
    std::size_t GetCount() const { return m_nCount; }
    std::size_t GetCapacity() const { return m_nCapacity; }

    // One item of a field: a position in the text and a length. Trivial, so
    // that an array of them costs nothing to declare.
    struct SItem {
        const char* m_pText;
        std::size_t m_nLength;
    };

    // The first nItems items of field nIndex split at the item separator of
    // the last AssignCommand (s separators give s+1 items); items the field
    // does not have are empty. Every item points into the text, so at least
    // kTextPad bytes may be read from its start. Returns false for a field
    // the frame did not have (all items empty).
    bool FieldItems(std::size_t nIndex, SItem* pItems, std::size_t nItems) const {
        const char* pText = m_vecText.data();
        if (nIndex >= m_nCount) {
            for (std::size_t i = 0; i < nItems; ++i)
                pItems[i] = SItem{pText, 0};
            return false;
        }
        const Span& s = m_vecSpans[nIndex];
        const std::uint32_t nFieldEnd = s.m_nOffset + s.m_nLength;
        std::uint32_t nItemStart = s.m_nOffset;
        std::uint32_t nSep = s.m_nFirstSep;
        for (std::size_t i = 0; i < nItems; ++i) {
            const std::uint32_t nItemEnd = nSep < s.m_nEndSep ? m_vecItemSeps[nSep] : nFieldEnd;
            pItems[i] = SItem{pText + nItemStart, nItemEnd - nItemStart};
            if (nSep < s.m_nEndSep) {
                ++nSep;
                nItemStart = nItemEnd + 1;
            } else {
                nItemStart = nFieldEnd;
            }
        }
        return true;
    }

    // Replaces one field (diagnostics and tests; not on the receive path).
    // Missing fields before it become empty; item separators are recorded
    // again for every field.
    void SetAt(std::size_t nIndex, std::string_view svValue) {
        if (nIndex >= m_nCapacity)
            return;
        std::vector<std::string> vecCopy;
        std::size_t cbText = 0;
        for (std::size_t i = 0; i < m_nCount || i <= nIndex; ++i) {
            vecCopy.emplace_back(i == nIndex ? svValue : GetAt(i));
            cbText += vecCopy.back().size();
        }
        Reserve(cbText);
        if (m_vecSpans.size() < vecCopy.size())
            m_vecSpans.resize(vecCopy.size());
        std::uint32_t nOffset = 0, nSeps = 0;
        for (std::size_t i = 0; i < vecCopy.size(); ++i) {
            const std::string& s = vecCopy[i];
            const std::uint32_t nFirstSep = nSeps;
            for (std::size_t c = 0; c < s.size(); ++c)
                if (s[c] == m_cItemSep)
                    m_vecItemSeps[nSeps++] = nOffset + static_cast<std::uint32_t>(c);
            if (!s.empty())
                std::memcpy(m_vecText.data() + nOffset, s.data(), s.size());
            const std::uint32_t nLength = static_cast<std::uint32_t>(s.size());
            m_vecSpans[i] = Span{nOffset, nLength, nFirstSep, nSeps};
            nOffset += nLength;
        }
        m_nCount = vecCopy.size();
    }

private:
    struct Span {
        std::uint32_t m_nOffset;
        std::uint32_t m_nLength;
        std::uint32_t m_nFirstSep; // item separators of the field: [m_nFirstSep, m_nEndSep)
        std::uint32_t m_nEndSep;
    };

    // Room for a text of cbText bytes: the text and its padding, one field
    // more than it can have separators and a position for each separator.
    // Grows only, so a connection's receive path allocates once per size.
    void Reserve(std::size_t cbText) {
        if (m_vecText.size() < cbText + kTextPad)
            m_vecText.resize(cbText + kTextPad);
        if (m_vecSpans.size() < cbText + 1)
            m_vecSpans.resize(cbText + 1);
        if (m_vecItemSeps.size() < cbText + 1)
            m_vecItemSeps.resize(cbText + 1);
    }

    std::size_t m_nCapacity;
    std::size_t m_nCount = 0;
    char m_cItemSep = ';'; // of the last AssignCommand
    std::vector<char> m_vecText;
    std::vector<Span> m_vecSpans;
    std::vector<std::uint32_t> m_vecItemSeps;
};

} // namespace tavrin

// The fields of the most recent command frame: one copy of the frame's text,
// the position of each tab-separated field in it and a bit mask of the item
// separators in it, so that splitting a frame and the items of its list
// entries costs one copy and one pass over its bytes.
#pragma once

#include <algorithm>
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

// Which of 16 bytes matter to the command splitter: bit i stands for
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

// The masks of up to 64 bytes, bit i for byte i.
struct SChunkMasks {
    std::uint64_t m_qFieldSep;
    std::uint64_t m_qItemSep;
    std::uint64_t m_qStop;
    // Adds the masks of a 16-byte block without its first nDrop bytes at
    // byte nAt of the chunk.
    void Add(const SBlockMasks& b, std::size_t nDrop, std::size_t nAt) {
        m_qFieldSep |= static_cast<std::uint64_t>(b.m_nFieldSep >> nDrop) << nAt;
        m_qItemSep |= static_cast<std::uint64_t>(b.m_nItemSep >> nDrop) << nAt;
        m_qStop |= static_cast<std::uint64_t>(b.m_nStop >> nDrop) << nAt;
    }
};

class CFieldArray {
public:
    // The text is followed by at least this many readable bytes, so that
    // fixed-width copies out of a field or an item may read past its end.
    static constexpr std::size_t kTextPad = 32;

    explicit CFieldArray(std::size_t nCapacity = 1024) : m_nCapacity(nCapacity) { Reserve(0); }

    // Replaces the fields with those of a command text: the cbMax bytes at
    // pBody, which end earlier at a NUL byte, cut before the first "\n\n\n".
    // The text is split at cFieldSep (s separators give s+1 fields, empty ones
    // included; fields past the capacity are dropped), and the positions of
    // cItemSep are recorded for FieldItems. Reads no byte
    // outside [pBody, pBody + cbMax). Returns the number of fields stored.
    std::size_t AssignCommand(const char* pBody, std::size_t cbMax, char cFieldSep, char cItemSep) {
        Reserve(cbMax);
        m_cItemSep = cItemSep;
        char* pText = m_vecText.data();
        Span* pSpans = m_vecSpans.data();
        std::uint64_t* pItemBits = m_vecItemBits.data();
        std::size_t nFields = 0;
        std::uint32_t nStart = 0;
        std::size_t nEnd = cbMax;
        for (std::size_t nPos = 0; nPos < cbMax; nPos += 64) {
            // 64 bytes at a time, 16 per load, each copied as a whole (the
            // text is padded). The last piece of fewer than 16 bytes is the
            // end of a 16-byte load that ends with the body, its masks moved
            // into place; a body of fewer than 16 bytes is read through a
            // zeroed copy.
            const std::size_t nBytes = cbMax - nPos < 64 ? cbMax - nPos : 64;
            SChunkMasks m{0, 0, 0};
            std::size_t j = 0;
            for (; j + 16 <= nBytes; j += 16) {
                m.Add(BlockMasks(pBody + nPos + j, cFieldSep, cItemSep), 0, j);
                std::memcpy(pText + nPos + j, pBody + nPos + j, 16);
            }
            if (j < nBytes) {
                const std::size_t nRest = nBytes - j;
                if (cbMax >= 16) {
                    const char* pLast = pBody + cbMax - 16;
                    m.Add(BlockMasks(pLast, cFieldSep, cItemSep), 16 - nRest, j);
                    std::memcpy(pText + cbMax - 16, pLast, 16);
                } else {
                    char achShort[16] = {};
                    std::memcpy(achShort, pBody, cbMax);
                    m.Add(BlockMasks(achShort, cFieldSep, cItemSep), 0, 0);
                    std::memcpy(pText, achShort, 16);
                }
            }
            const std::uint64_t qValid = nBytes == 64 ? ~0ull : (1ull << nBytes) - 1;
            std::size_t nLimit = nBytes;
            for (std::uint64_t qStop = m.m_qStop & qValid; qStop != 0; qStop &= qStop - 1) {
                const std::size_t nAt = nPos + static_cast<std::size_t>(__builtin_ctzll(qStop));
                if (pBody[nAt] == '\0' || (nAt + 2 < cbMax && pBody[nAt + 1] == '\n' && pBody[nAt + 2] == '\n')) {
                    nLimit = nAt - nPos;
                    nEnd = nAt;
                    break;
                }
            }
            // The item separators are kept as this bit mask and looked up
            // when the items of a field are read; only the field separators
            // are walked here, one field each.
            const std::uint64_t qLimit = nLimit == 64 ? ~0ull : (1ull << nLimit) - 1;
            pItemBits[nPos / 64] = m.m_qItemSep & qLimit;
            for (std::uint64_t qField = m.m_qFieldSep & qLimit; qField != 0; qField &= qField - 1) {
                const std::uint32_t nAt =
                    static_cast<std::uint32_t>(nPos) + static_cast<std::uint32_t>(__builtin_ctzll(qField));
                pSpans[nFields++] = Span{nStart, nAt - nStart};
                nStart = nAt + 1;
            }
            if (nLimit < nBytes)
                break;
        }
        pSpans[nFields++] = Span{nStart, static_cast<std::uint32_t>(nEnd) - nStart};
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

    // One item of a field: a position in the text and a length.
    struct SItem {
        const char* m_pText;
        std::size_t m_nLength;
    };

    // Walks the items of one field, split at the item separator of the last
    // AssignCommand (s separators give s+1 items); once they are used up,
    // empty items. Every item points into the text, so at least kTextPad
    // bytes may be read from its start. The separators come from the bit
    // mask of the text, 64 positions from the field's start at a time:
    // finding the next one clears a bit, so the items do not wait on each
    // other, and a field of up to 64 bytes needs only the first window.
    class CItemCursor {
    public:
        SItem Next() {
            while (m_qBits == 0 && m_nBase + 64 < m_nFieldEnd) {
                m_nBase += 64;
                m_qBits = Window(m_pItemBits, m_nBase);
            }
            std::uint32_t nSep = m_nFieldEnd;
            if (m_qBits != 0) {
                const std::uint32_t nAt = m_nBase + static_cast<std::uint32_t>(__builtin_ctzll(m_qBits));
                nSep = nAt < m_nFieldEnd ? nAt : m_nFieldEnd;
                m_qBits &= m_qBits - 1;
            }
            const SItem item{m_pText + m_nStart, nSep - m_nStart};
            m_nStart = nSep < m_nFieldEnd ? nSep + 1 : m_nFieldEnd;
            return item;
        }

    private:
        friend class CFieldArray;
        CItemCursor(const char* pText, const std::uint64_t* pItemBits, std::uint32_t nStart, std::uint32_t nFieldEnd)
            : m_pText(pText), m_pItemBits(pItemBits), m_qBits(Window(pItemBits, nStart)), m_nBase(nStart),
              m_nStart(nStart), m_nFieldEnd(nFieldEnd) {}
        // Bits nPos to nPos+63 of the mask as one word (two words are read).
        static std::uint64_t Window(const std::uint64_t* pItemBits, std::uint32_t nPos) {
            const std::uint32_t nShift = nPos % 64;
            const std::uint64_t qLow = pItemBits[nPos / 64] >> nShift;
            const std::uint64_t qHigh = pItemBits[nPos / 64 + 1] << (63 - nShift) << 1;
            return qLow | qHigh;
        }
        const char* m_pText;
        const std::uint64_t* m_pItemBits;
        std::uint64_t m_qBits;  // separators at m_nBase + bit not yet used
        std::uint32_t m_nBase;  // text position of bit 0 of m_qBits
        std::uint32_t m_nStart; // where the next item begins
        std::uint32_t m_nFieldEnd;
    };

    // The items of field nIndex; a field the frame did not have has only
    // empty items.
    CItemCursor FieldItems(std::size_t nIndex) const {
        if (nIndex >= m_nCount)
            return CItemCursor(m_vecText.data(), m_vecItemBits.data(), 0, 0);
        const Span& s = m_vecSpans[nIndex];
        return CItemCursor(m_vecText.data(), m_vecItemBits.data(), s.m_nOffset, s.m_nOffset + s.m_nLength);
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
        std::fill(m_vecItemBits.begin(), m_vecItemBits.end(), 0);
        std::uint32_t nOffset = 0;
        for (std::size_t i = 0; i < vecCopy.size(); ++i) {
            const std::string& s = vecCopy[i];
            for (std::size_t c = 0; c < s.size(); ++c) {
                const std::size_t nAt = nOffset + c;
                if (s[c] == m_cItemSep)
                    m_vecItemBits[nAt / 64] |= 1ull << (nAt % 64);
            }
            if (!s.empty())
                std::memcpy(m_vecText.data() + nOffset, s.data(), s.size());
            const std::uint32_t nLength = static_cast<std::uint32_t>(s.size());
            m_vecSpans[i] = Span{nOffset, nLength};
            nOffset += nLength;
        }
        m_nCount = vecCopy.size();
    }

private:
    struct Span {
        std::uint32_t m_nOffset;
        std::uint32_t m_nLength;
    };

    // Room for a text of cbText bytes: the text and its padding, one field
    // more than it can have separators and a bit mask word for every 64
    // bytes of it and two more, so that the 64 positions from any position
    // up to its very end can be read.
    // Grows only, so a connection's receive path allocates once per size.
    void Reserve(std::size_t cbText) {
        if (m_vecText.size() < cbText + kTextPad)
            m_vecText.resize(cbText + kTextPad);
        if (m_vecSpans.size() < cbText + 1)
            m_vecSpans.resize(cbText + 1);
        if (m_vecItemBits.size() < cbText / 64 + 2)
            m_vecItemBits.resize(cbText / 64 + 2);
    }

    std::size_t m_nCapacity;
    std::size_t m_nCount = 0;
    char m_cItemSep = ';'; // of the last AssignCommand
    std::vector<char> m_vecText;
    std::vector<Span> m_vecSpans;
    std::vector<std::uint64_t> m_vecItemBits; // bit i of word w: byte 64w+i is an item separator
};

} // namespace tavrin

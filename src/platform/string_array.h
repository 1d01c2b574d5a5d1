// A fixed-size array of strings, sized once, with bounds-checked access.
// Holds the fields of a text reply.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

class CStringArray {
public:
    CStringArray() = default;

    // Resizes to nCount empty strings.
    void SetSize(std::size_t nCount) {
        m_vecItems.clear();
        m_vecItems.resize(nCount);
    }
    std::size_t GetSize() const { return m_vecItems.size(); }

    // Out-of-range reads give the empty string; out-of-range writes are ignored.
    const std::string& GetAt(std::size_t nIndex) const {
        static const std::string s_strEmpty;
        return nIndex < m_vecItems.size() ? m_vecItems[nIndex] : s_strEmpty;
    }
    void SetAt(std::size_t nIndex, std::string_view svValue) {
        if (nIndex < m_vecItems.size())
            m_vecItems[nIndex].assign(svValue.data(), svValue.size());
    }
    const std::string& operator[](std::size_t nIndex) const { return GetAt(nIndex); }

private:
    std::vector<std::string> m_vecItems;
};

} // namespace tavrin

/*
 * Derives every device from its index alone, so the same index gives the same values on each run
 * and nothing has to be stored to know the right answer. MakeTable collects the rows,
 * WriteTableCsv writes them out as CSV, and the Check functions compare a reply structure with one
 * row. The checks share the helpers SameText and Note, which build up a list of differing field
 * names. No state is kept between calls.
 */
#include "netfault_table.h"

#include <cstdio>
#include <cstring>
#include <fstream>

namespace netfault {

namespace {

// Pads the index to five digits, so Tagged("nf", 7) gives "nf-00007"; a larger index just makes
// the text longer.
std::string Tagged(const char* pszPrefix, int i) {
    char sz[32];
    std::snprintf(sz, sizeof sz, "%s-%05d", pszPrefix, i);
    return sz;
}

// Compares a NUL-terminated field of a record with the expected text; the
// field is read no further than its width.
bool SameText(const char* pField, size_t cbField, const std::string& strWant) {
    size_t n = strnlen(pField, cbField);
    // If no NUL is found, n equals cbField and the field counts as different, even when its
    // characters match the expected text.
    return n < cbField && std::string(pField, n) == strWant;
}

void Note(std::string& strDiff, bool bSame, EField eField) {
    if (bSame)
        return;
    if (!strDiff.empty())
        strDiff += ",";
    strDiff += FieldName(eField);
}

// The id has no EField value, since the alteration never touches it, so its name is written here
// instead of coming from FieldName.
void NoteId(std::string& strDiff, bool bSame) {
    if (bSame)
        return;
    if (!strDiff.empty())
        strDiff += ",";
    strDiff += "id";
}

} // namespace

const char* FieldName(EField eField) {
    // The names must stay in the order of EField, which indexes them. A surplus name fails to
    // compile, but a missing one would leave a null pointer at the end.
    static const char* const kNames[kAlterableFields] = {
        "name",  "address", "info1", "info2",  "info3",  "time",   "list0",        "list1",         "list2",
        "list3", "list4",   "list5", "query0", "query1", "query2", "connect_text", "connect_number"};
    int i = static_cast<int>(eField);
    return i >= 0 && i < kAlterableFields ? kNames[i] : "?";
}

Device MakeDevice(int i, bool bAltered) {
    Device d;
    d.strName = Tagged("nf", i);
    d.strId = Tagged("NF", i);
    d.strAddrPart1 = Tagged("A1", i);
    d.strAddrPart2 = Tagged("A2", i);
    // The numeric fields start a million apart, so their ranges stay disjoint for indexes below
    // 1000000.
    d.dwInfo1 = 1000000u + static_cast<uint32_t>(i);
    d.dwInfo2 = 2000000u + static_cast<uint32_t>(i);
    d.dwInfo3 = 3000000u + static_cast<uint32_t>(i);
    d.strTime = Tagged("T", i);
    d.strList0 = Tagged("L0", i);
    d.strList1 = Tagged("L1", i);
    d.iList2 = 4000000 + i;
    d.strList3 = Tagged("L3", i);
    d.strList4 = Tagged("L4", i);
    d.iList5 = 5000000 + i;
    d.strQuery0 = Tagged("Q0", i);
    d.strQuery1 = Tagged("Q1", i);
    d.iQuery2 = 6000000 + i;
    d.strConnectText = Tagged("C", i);
    d.iConnectNumber = 7000000 + i;
    if (!bAltered)
        return d;
    // One field per device takes the value a neighbouring row would have
    // (numbers) or gains a letter (texts): what a server that mixed up its
    // rows or a field would serve.
    switch (static_cast<EField>(i % kAlterableFields)) {
    case EField::Name:
        d.strName += "x";
        break;
    case EField::Address:
        // Changing one of the two parts is enough, as CheckDns reports both under the single name
        // "address".
        d.strAddrPart2 += "x";
        break;
    case EField::Info1:
        d.dwInfo1 += 1;
        break;
    case EField::Info2:
        d.dwInfo2 += 1;
        break;
    case EField::Info3:
        d.dwInfo3 += 1;
        break;
    case EField::Time:
        d.strTime += "x";
        break;
    case EField::List0:
        d.strList0 += "x";
        break;
    case EField::List1:
        d.strList1 += "x";
        break;
    case EField::List2:
        d.iList2 += 1;
        break;
    case EField::List3:
        d.strList3 += "x";
        break;
    case EField::List4:
        d.strList4 += "x";
        break;
    case EField::List5:
        d.iList5 += 1;
        break;
    case EField::Query0:
        d.strQuery0 += "x";
        break;
    case EField::Query1:
        d.strQuery1 += "x";
        break;
    case EField::Query2:
        d.iQuery2 += 1;
        break;
    case EField::ConnectText:
        d.strConnectText += "x";
        break;
    case EField::ConnectNumber:
        d.iConnectNumber += 1;
        break;
    // The remainder is always below Count, so this case only completes the switch.
    case EField::Count:
        break;
    }
    return d;
}

std::vector<Device> MakeTable(int nDevices, bool bAltered) {
    std::vector<Device> vec;
    // nDevices must not be negative: the cast would turn it into a huge size and reserve would
    // throw.
    vec.reserve(static_cast<size_t>(nDevices));
    for (int i = 0; i < nDevices; ++i)
        vec.push_back(MakeDevice(i, bAltered));
    return vec;
}

// pstrError must point to a string, as it is written on failure; on success it is left untouched.
bool WriteTableCsv(const std::vector<Device>& vecTable, const std::string& strPath, std::string* pstrError) {
    // Binary mode keeps each line end a single '\n' on every platform.
    std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
    if (!out) {
        *pstrError = "cannot write " + strPath;
        return false;
    }
    out << "name,id,address,info1,info2,info3,time,list0,list1,list2,list3,list4,list5,query0,query1,query2,"
           "connect_text,connect_number\n";
    for (const Device& d : vecTable) {
        // The order must match the header line above. Values are written without quoting, which
        // works because the generated texts hold no commas, quotes or line breaks.
        out << d.strName << ',' << d.strId << ',' << d.strAddrPart1 << '/' << d.strAddrPart2 << ',' << d.dwInfo1 << ','
            << d.dwInfo2 << ',' << d.dwInfo3 << ',' << d.strTime << ',' << d.strList0 << ',' << d.strList1 << ','
            << d.iList2 << ',' << d.strList3 << ',' << d.strList4 << ',' << d.iList5 << ',' << d.strQuery0 << ','
            << d.strQuery1 << ',' << d.iQuery2 << ',' << d.strConnectText << ',' << d.iConnectNumber << '\n';
    }
    // Flushing first brings out errors on buffered data, which the destructor would otherwise
    // swallow after success had been returned.
    out.flush();
    if (!out) {
        *pstrError = "write to " + strPath + " failed";
        return false;
    }
    return true;
}

// A reply that belongs to another device yields "id,name,address,info1,info2,info3,time", while a
// single altered field yields just its own name.
std::string CheckDns(const NvsDnsInfo& info, const Device& dev) {
    std::string str;
    NoteId(str, SameText(info.szId, sizeof info.szId, dev.strId));
    Note(str, SameText(info.szName, sizeof info.szName, dev.strName), EField::Name);
    Note(str,
         SameText(info.szAddrPart1, sizeof info.szAddrPart1, dev.strAddrPart1) &&
             SameText(info.szAddrPart2, sizeof info.szAddrPart2, dev.strAddrPart2),
         EField::Address);
    Note(str, info.dwInfo1 == dev.dwInfo1, EField::Info1);
    Note(str, info.dwInfo2 == dev.dwInfo2, EField::Info2);
    Note(str, info.dwInfo3 == dev.dwInfo3, EField::Info3);
    Note(str, SameText(info.szTime, sizeof info.szTime, dev.strTime), EField::Time);
    return str;
}

// Sees only the query fields: altered device 14 gives "query2", but altered device 0 gives ""
// because its change is in the name.
std::string CheckTextQuery(const NvsTextQuery& query, const Device& dev) {
    std::string str;
    Note(str, SameText(query.szItem0, sizeof query.szItem0, dev.strQuery0), EField::Query0);
    Note(str, SameText(query.szItem1, sizeof query.szItem1, dev.strQuery1), EField::Query1);
    Note(str, query.iItem2 == dev.iQuery2, EField::Query2);
    return str;
}

std::string CheckConnect(const NvsConnectResult& result, const Device& dev) {
    std::string str;
    Note(str, SameText(result.szField5, sizeof result.szField5, dev.strConnectText), EField::ConnectText);
    Note(str, result.iField6 == dev.iConnectNumber, EField::ConnectNumber);
    return str;
}

std::string CheckTextEntry(const NvsTextEntry& entry, const Device& dev) {
    std::string str;
    Note(str, SameText(entry.szItem0, sizeof entry.szItem0, dev.strList0), EField::List0);
    Note(str, SameText(entry.szItem1, sizeof entry.szItem1, dev.strList1), EField::List1);
    Note(str, entry.iItem2 == dev.iList2, EField::List2);
    Note(str, SameText(entry.szItem3, sizeof entry.szItem3, dev.strList3), EField::List3);
    Note(str, SameText(entry.szItem4, sizeof entry.szItem4, dev.strList4), EField::List4);
    Note(str, entry.iItem5 == dev.iList5, EField::List5);
    return str;
}

} // namespace netfault

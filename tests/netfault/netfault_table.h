// The device table of the network fault suite and the checker that holds
// every answer against it. Every field of every device is distinct from the
// same field of every other device (and from every other field), so an
// answer that belongs to another request, or a row the server got wrong,
// differs from the right answer in every field the reply carries.
#pragma once

#include "tavrin/tavrin.h"

#include <cstdint>
#include <string>
#include <vector>

namespace netfault {

struct Device {
    std::string strName, strId, strAddrPart1, strAddrPart2, strTime;
    uint32_t dwInfo1 = 0, dwInfo2 = 0, dwInfo3 = 0;
    std::string strList0, strList1, strList3, strList4;
    int32_t iList2 = 0, iList5 = 0;
    std::string strQuery0, strQuery1;
    int32_t iQuery2 = 0;
    std::string strConnectText;
    int32_t iConnectNumber = 0;
};

// Fields the alteration of the self-check may change, in this order; device
// i of the altered table has field (i % kAlterableFields) changed.
enum class EField {
    Name,
    Address,
    Info1,
    Info2,
    Info3,
    Time,
    List0,
    List1,
    List2,
    List3,
    List4,
    List5,
    Query0,
    Query1,
    Query2,
    ConnectText,
    ConnectNumber,
    Count
};
constexpr int kAlterableFields = static_cast<int>(EField::Count);
const char* FieldName(EField eField);

// Device i of the right table; with bAltered, the same device with one field
// changed as the self-check's wrong server serves it.
Device MakeDevice(int i, bool bAltered);
std::vector<Device> MakeTable(int nDevices, bool bAltered);
// The table as tavrin-dirserver's CSV.
bool WriteTableCsv(const std::vector<Device>& vecTable, const std::string& strPath, std::string* pstrError);

// Each check returns the names of the fields that differ ("" when the answer
// is right), comma-separated.
std::string CheckDns(const NvsDnsInfo& info, const Device& dev);
std::string CheckTextQuery(const NvsTextQuery& query, const Device& dev);
std::string CheckConnect(const NvsConnectResult& result, const Device& dev);
std::string CheckTextEntry(const NvsTextEntry& entry, const Device& dev);

} // namespace netfault

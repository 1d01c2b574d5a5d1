// The mapping of a device reply (a 252-byte directory record) onto the
// host's NvsDnsInfo record.
#pragma once

#include "tavrin/tavrin.h"

#include <cstddef>
#include <cstdint>

namespace tavrin {

// Writes the output fields of pInfo from a whole device entry: pRecord holds
// its 252 bytes, and texts are read only inside them. Every output text field
// is written whole (text, then zero); nothing else of pInfo changes.
void MapDeviceEntry(const std::uint8_t* pRecord, NvsDnsInfo* pInfo);

// Zeroes the text fields that MapDeviceEntry writes.
void ClearDeviceOutput(NvsDnsInfo* pInfo);

// Record layouts of the host, fixed byte for byte.
static_assert(sizeof(NvsDnsInfo) == 516, "NvsDnsInfo is 516 bytes");
static_assert(offsetof(NvsDnsInfo, szClient2) == 32);
static_assert(offsetof(NvsDnsInfo, szAddrPart2) == 64);
static_assert(offsetof(NvsDnsInfo, szName) == 96);
static_assert(offsetof(NvsDnsInfo, dwInfo2) == 128);
static_assert(offsetof(NvsDnsInfo, szId) == 132);
static_assert(offsetof(NvsDnsInfo, dwInfo1) == 268);
static_assert(offsetof(NvsDnsInfo, dwInfo3) == 272);
static_assert(offsetof(NvsDnsInfo, szAddrPart1) == 284);
static_assert(offsetof(NvsDnsInfo, szTime) == 380);
static_assert(sizeof(NvsTextEntry) == 204, "NvsTextEntry is 204 bytes");
static_assert(offsetof(NvsTextEntry, szItem1) == 32);
static_assert(offsetof(NvsTextEntry, iItem2) == 64);
static_assert(offsetof(NvsTextEntry, szItem3) == 68);
static_assert(offsetof(NvsTextEntry, iItem5) == 100);
static_assert(offsetof(NvsTextEntry, iReserved) == 104);
static_assert(offsetof(NvsTextEntry, szItem4) == 108);
static_assert(offsetof(NvsTextEntry, abReserved) == 140);
static_assert(sizeof(NvsTextQuery) == 228, "NvsTextQuery is 228 bytes");
static_assert(offsetof(NvsTextQuery, szItem0) == 32);
static_assert(offsetof(NvsTextQuery, szItem1) == 64);
static_assert(offsetof(NvsTextQuery, iItem2) == 96);
static_assert(offsetof(NvsTextQuery, szNvsId) == 100);
static_assert(sizeof(NvsConnectRequest) == 256, "NvsConnectRequest is 256 bytes");
static_assert(offsetof(NvsConnectRequest, szArg4) == 128);
static_assert(offsetof(NvsConnectRequest, iArg5) == 160);
static_assert(offsetof(NvsConnectRequest, szArg6) == 164);
static_assert(sizeof(NvsConnectResult) == 36, "NvsConnectResult is 36 bytes");
static_assert(offsetof(NvsConnectResult, iField6) == 32);

} // namespace tavrin

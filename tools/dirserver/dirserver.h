// The reference directory server: a device table, its CSV loader, and a TCP
// server that answers the text commands and the binary directory records on
// one stream. Used by the tavrin-dirserver tool, the demos, the tests and the
// benchmarks. docs/DIRSERVER.md describes the answers and the fault modes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavrin::dirserver {

namespace codec {
struct DeviceEntry;
}

// One device as the server describes it on both framings.
struct Device {
    std::string strName;                            // record replies: szName
    std::string strId;                              // lookups by identifier; record payload szId
    std::string strAddress;                         // record replies: abParam, e.g. "10.1.2.3/8000"
    uint32_t dwInfo1 = 0, dwInfo2 = 0, dwInfo3 = 0; // record payload
    std::string strTime;                            // record payload szTime
    std::string strListItems[6];                    // items 0..5 of the NVSLIST entry
    std::string strQueryItems[3];                   // items 0..2 of the GETNVSBYID answer
    std::string strConnectText;                     // field 5 of the CONNECTINFO reply
    int32_t iConnectNumber = 0;                     // field 6 of the CONNECTINFO reply
};

struct DeviceTable {
    std::vector<Device> vecDevices;
    std::string strVersion = "tavrin-dirserver 3.1.0.1"; // answer to record 205
};

// Reads a CSV device file (format in docs/DIRSERVER.md). On failure returns
// false and puts a message naming the line into *pstrError (if given).
bool LoadDeviceTableCsv(const std::string& strPath, DeviceTable* pTable, std::string* pstrError);
bool ParseDeviceTableCsv(const std::string& strText, DeviceTable* pTable, std::string* pstrError);

// The sample devices, embedded (the same rows as examples/devices.csv).
DeviceTable DefaultDeviceTable();

// iCount synthetic devices "gen-00000".. for benchmarks (0 or less: empty).
DeviceTable GenerateDeviceTable(int iCount);

struct ServerOptions {
    std::string strListen = "127.0.0.1";
    uint16_t wPort = 0;                            // 0: an ephemeral port, see Port()
    int iDelayMs = 0;                              // delay every reply by this many ms
    int iDropEvery = 0;                            // drop every Nth reply, 0 never
    bool bGarbage = false;                         // garbage bytes between units
    int iChunkSize = 0;                            // send replies in pieces of this many bytes, 0 whole
    int iCloseAfter = 0;                           // close a connection after N requests, 0 never
    bool bVerbose = false;                         // one line per request
    std::function<void(const std::string&)> fnLog; // where verbose lines go; default stderr
};

// The device entry of a device's 307/308 record.
codec::DeviceEntry EntryOf(const Device& d);

class CDirServer {
public:
    CDirServer(DeviceTable table, ServerOptions options);
    ~CDirServer(); // stops the server
    CDirServer(const CDirServer&) = delete;
    CDirServer& operator=(const CDirServer&) = delete;

    // Listens and starts accepting. False (with a message) when it cannot
    // listen or was started already.
    bool Start(std::string* pstrError = nullptr);
    // The bound port (after a successful Start), 0 before.
    uint16_t Port() const;
    // Closes the listener and every connection and joins all threads.
    // Idempotent; returns within a few tens of milliseconds.
    void Stop();
    // Requests answered (or dropped by --drop-every) so far, all connections.
    uint64_t RequestCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
};

} // namespace tavrin::dirserver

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
    std::string strVersion = "tavrin-dirserver 3.2.0.0"; // answer to record 205
};

// Limits of a device file: larger files and longer lines are refused (they
// are no sensible table, and a file such as /dev/zero would never end).
constexpr size_t kMaxDeviceFileBytes = 64u << 20; // 64 MiB
constexpr size_t kMaxDeviceLineBytes = 64u << 10; // 64 KiB, without the line break

// Reads a CSV device file (format in docs/man/tavrin-devices.5). On failure returns
// false and puts a message naming the file and the line into *pstrError (if
// given). Directories and other files that are not regular are refused as such.
bool LoadDeviceTableCsv(const std::string& strPath, DeviceTable* pTable, std::string* pstrError);
bool ParseDeviceTableCsv(const std::string& strText, DeviceTable* pTable, std::string* pstrError);

// The sample devices, embedded (the same rows as examples/devices.csv).
DeviceTable DefaultDeviceTable();

// iCount synthetic devices "gen-00000".. for benchmarks (0 or less: empty).
DeviceTable GenerateDeviceTable(int iCount);

// What a --wire view is told about: a whole unit received (before it is
// answered), a unit sent (or garbage bytes put before one), or bytes skipped
// while looking for the start of a unit.
enum class EWireEvent { Received, Sent, Skipped };

struct ServerOptions {
    std::string strListen = "127.0.0.1";
    uint16_t wPort = 0;                            // 0: an ephemeral port, see Port()
    int iDelayMs = 0;                              // delay every reply by this many ms
    int iDropEvery = 0;                            // drop every Nth reply, 0 never
    bool bGarbage = false;                         // garbage bytes between units
    int iChunkSize = 0;                            // send replies in pieces of this many bytes, 0 whole
    int iCloseAfter = 0;                           // close a connection after N requests, 0 never
    int iMaxClients = 4096;                        // connections held at once; further ones are closed at once
    bool bVerbose = false;                         // one line per request
    std::function<void(const std::string&)> fnLog; // where verbose lines go; default stderr
    // Sees every unit of every connection (the client as "ADDR:PORT"); unset,
    // nothing is reported. Called one call at a time, in turn with fnLog.
    std::function<void(const std::string& strClient, EWireEvent eEvent, const uint8_t* pBytes, size_t cbBytes)> fnWire;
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
    // Connections held now (accepted and not yet closed).
    size_t ClientCount() const;
    // Times a connection thread woke from waiting for bytes with none there
    // (an idle connection should never wake its thread).
    uint64_t IdleWakeups() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
};

} // namespace tavrin::dirserver

// The probe's view of the library: one session (start-up, one log-on, clean-up)
// and the requests of one connection, with the records copied into plain
// values that the output code and the demo can compare and print.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tavrin::cli {

// A device as the binary path hands it to the host.
struct BinaryDevice {
    std::string strName;
    std::string strId;
    std::string strAddrPart1;
    std::string strAddrPart2;
    std::uint32_t dwInfo1 = 0, dwInfo2 = 0, dwInfo3 = 0;
    std::string strTime;
    // "part1/part2", the address text as the server holds it (when each part
    // has at most 15 characters).
    std::string Address() const { return strAddrPart1 + "/" + strAddrPart2; }
};

// One entry of a text list reply.
struct TextEntry {
    std::string strItem0, strItem1;
    std::int32_t iItem2 = 0;
    std::string strItem3, strItem4;
    std::int32_t iItem5 = 0;
};

// The answer to a text query by identifier.
struct TextQueryAnswer {
    std::string strItem0, strItem1;
    std::int32_t iItem2 = 0;
};

// The seven arguments of a connection request.
struct ConnectArgs {
    std::string astrText[5]; // arguments 0 to 4
    std::int32_t iArg5 = 0;
    std::string strArg6;
};

struct ConnectAnswer {
    std::string strText;
    std::int32_t iNumber = 0;
};

// What a list request collected.
struct ListOutcome {
    std::int32_t iResult = 0;            // result of the count or list request
    bool bCountFailed = false;           // iResult came from the count asked first
    std::int32_t iTotal = -1;            // entries expected (-1: not known)
    bool bComplete = false;              // every expected entry arrived in time
    bool bInterrupted = false;           // the wait ended on Ctrl-C (or a termination signal)
    int nReplies = 0;                    // callback calls
    std::vector<BinaryDevice> vecBinary; // binary path
    std::vector<TextEntry> vecText;      // text path
    std::size_t Received() const { return vecBinary.size() + vecText.size(); }
};

// Called while a list arrives: entries so far, entries expected.
using ListProgressFn = std::function<void(std::size_t nReceived, std::int32_t iTotal)>;
// Asked while a list arrives: true ends the wait (Ctrl-C).
using ListStopFn = std::function<bool()>;

// Copies a library text field: the bytes up to its NUL, never past the field.
std::string FieldText(const char* pchField, std::size_t cbField);

// Start-up and clean-up of the library for the whole process: Tavrin_Startup
// in the constructor, Tavrin_Cleanup in the destructor.
class CLibrarySession {
public:
    CLibrarySession();
    ~CLibrarySession();
    CLibrarySession(const CLibrarySession&) = delete;
    CLibrarySession& operator=(const CLibrarySession&) = delete;
    std::int32_t StartupResult() const { return m_iStartup; }

private:
    std::int32_t m_iStartup;
};

// One connection to a directory server and the requests on it.
class CProbe {
public:
    CProbe(std::string strClient1, std::string strClient2)
        : m_strClient1(std::move(strClient1)), m_strClient2(std::move(strClient2)) {}
    ~CProbe() { Logoff(); }
    CProbe(const CProbe&) = delete;
    CProbe& operator=(const CProbe&) = delete;

    // Logs on (duplicates refused); the handle, or -1.
    std::int32_t Logon(const std::string& strHost, int iPort);
    void Logoff();
    std::int32_t Tag() const { return m_iTag; }

    std::int32_t Count(bool bBinary, std::int32_t* piCount);
    // Asks the count on the same framing, requests the list and waits until
    // the expected entries have arrived, iWaitMs has passed or fnStop says so.
    ListOutcome List(bool bBinary, int iWaitMs, const ListProgressFn& fnProgress, const ListStopFn& fnStop = {});
    // Binary query by identifier, or by name when bByName.
    std::int32_t QueryBinary(const std::string& strKey, bool bByName, BinaryDevice* pDevice);
    std::int32_t QueryText(const std::string& strId, TextQueryAnswer* pAnswer);
    std::int32_t Connect(const ConnectArgs& args, ConnectAnswer* pAnswer);
    // The server's version text; false when the request failed (the library
    // then returns an empty text).
    bool Version(std::string* pstrVersion);

private:
    std::string m_strClient1, m_strClient2;
    std::int32_t m_iTag = -1;
};

// A look-up through the host-IP facade: HostIPStartup with the server,
// HostIPQuery by name, HostIPCleanup. The query's result; *pstrAddress gets
// the text the facade appended to an empty buffer. fnBeforeCleanup, when
// given, runs between the query and the clean-up.
std::int32_t HostIpLookup(const std::string& strHost, std::int16_t nPort, const std::string& strClient1,
                          const std::string& strName, const std::string& strClient2, std::string* pstrAddress,
                          const std::function<void()>& fnBeforeCleanup = {});

} // namespace tavrin::cli

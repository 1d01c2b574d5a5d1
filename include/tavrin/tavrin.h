/*
 * tavrin - client library for NVS directory servers.
 *
 * A host application starts the library, logs on to a directory server (host
 * name or dotted IPv4 address and TCP port) and receives a handle for that
 * connection. Through the handle it asks how many NVS devices (network video
 * servers) the server knows, requests the device list, looks one device up,
 * asks the server to arrange a connection to a device, and reads the server's
 * version text. Each request can travel as a text command or as a binary
 * directory record (the `iProtocol` selector: 5 = binary, anything else = text).
 *
 * Threads
 *   Every open connection runs one receive thread inside the library. The list
 *   callbacks (DnsListCallback, NvsTextListCallback) are invoked from that
 *   connection's receive thread, never from the thread that called
 *   Tavrin_GetList. The debug-output receiver (Tavrin_SetDebugOutput) is called
 *   on whichever thread produces the text. The entry callbacks of
 *   Tavrin_GetListEx run on the receive thread too; its end callback and the
 *   connection callback (Tavrin_SetConnectionCallback) run where their
 *   comments say, never with a lock of the library held.
 *   While a request waits for its reply, its own thread reads the connection's
 *   stream (the receive thread is not woken): a reply wakes one thread, the
 *   requester. A list entry that arrives meanwhile, and everything after it,
 *   is left in order to the receive thread, which delivers it. The receive
 *   thread keeps the stream while it runs a list callback; a request made
 *   then waits for the receive thread to hand its reply over.
 *   On Linux and other POSIX systems a receive thread whose connection has
 *   closed waits up to a second for the next log-on and then serves that
 *   connection: a callback may run on a thread that served another
 *   connection before (never two at a time). Tavrin_Cleanup and unloading
 *   the library end the waiting threads. Windows starts a thread per
 *   connection.
 *
 *   All exports may be called from several host threads at once. Requests on
 *   one connection are serialised: a second request on the same handle waits
 *   until the first has read its reply, so each caller gets its own answer.
 *   Log-on, log-off and clean-up are guarded as well.
 *
 *   Calling back into the library from inside a list callback is allowed:
 *   - Tavrin_LogoffServer or Tavrin_Cleanup of the very connection whose
 *     callback is running is safe: the connection stops delivering and its
 *     memory is released once the callback has returned.
 *   - A request on that same connection cannot be answered while its receive
 *     thread is busy in the callback: it ends by its time-out (302 after
 *     5000 ms, for example), it never hangs; like every time-out it closes
 *     the connection, which the next request from a host thread opens again.
 *
 * Replies
 *   A reply names no request: a request takes the first fitting reply of its
 *   own framing that arrives after it was sent (any "NVSNUM" for the text
 *   count, any non-list reply for the text query and connection request, the
 *   record of the same command for the binary requests). A reply of the other
 *   framing does not end its wait.
 *   A request that gets no reply within 5000 ms returns 302 and closes its
 *   connection's socket, so that a reply sent for it can never answer a later
 *   request (a text reply names no device, so a late one could not even be
 *   noticed). A list running on that connection ends with it. The next
 *   request on the handle connects again before it sends (bounded by the 6 s
 *   connect check), so a host sees 302 and then a right answer.
 *
 * Lost connections and log-off
 *   When the server closes the connection or a receive fails, a request that
 *   waits for its reply returns 107 at once (it does not wait out 5000 ms),
 *   and the next request connects again before it sends. A request whose
 *   send fails returns 107 after one reconnect attempt. A send that the
 *   server does not take (it accepts and stops reading, so its receive
 *   window fills) fails after 5000 ms in the same way.
 *   Tavrin_LogoffServer and Tavrin_Cleanup are prompt with requests in
 *   flight: a request waiting on a connection that is being closed wakes at
 *   once and returns -2 (as if its handle were already gone; null from
 *   Tavrin_GetServerVersion), a send waiting for room in a full send buffer
 *   is cut short and its request returns -2 as well, requests queued
 *   behind it on the handle return -2 without sending, no reconnect starts on
 *   that connection, and one in progress is cut short. They return within
 *   about 100 ms when no list callback is running, and within the 10 s join
 *   limit in every case.
 *
 * Results
 *   Every export returns a signed 32-bit result code (see TAVRIN_* below and
 *   Tavrin_ResultText), except the version exports, which return text.
 *
 * Time-outs and limits
 *   reply wait 5000 ms and connect check 6 s by default (per handle through
 *   Tavrin_SetTimeouts, 50 ms to 120 s each; the rules below hold with the
 *   values set, the figures are the defaults); send at most as long as the
 *   reply wait (a send waits that long for room in a full send buffer);
 *   connect 6 s (the connect runs in the background and
 *   its 6-second check decides it, for log-on and every reconnect, so a
 *   server that does not answer costs at most those 6 s); join of the receive
 *   thread at most 10 s on close; at most 1024 open connections; command
 *   texts of at most 1440 bytes.
 *   An idle receive thread has no receive time-out: it sleeps until bytes
 *   arrive or its connection is closed, so idle connections take no CPU time
 *   and a log-off does not wait for a time-out. Besides its socket each
 *   connection holds a wake-up and what its receive thread sleeps on: an
 *   eventfd and an epoll descriptor on Linux (two pipe descriptors on other
 *   POSIX systems), and once requests have waited on it one or two more
 *   descriptors (their own wake-ups); events on Windows. When no
 *   wake-up can be made (the process is out of descriptors), that connection
 *   falls back to a 10 ms receive time-out.
 *
 * Log file
 *   Two errors of the text reply handler are written to a log file:
 *   "c:\tavrin.log" on Windows, "/tmp/tavrin.log" elsewhere. The file is
 *   emptied by the first entry of a process. On POSIX it is never opened
 *   through a symbolic link, is created with mode 0600, and must be a regular
 *   file; when it cannot be opened the entry is dropped. Tavrin_SetLogFile
 *   moves it elsewhere or turns it off.
 *
 * This header compiles as C99 and as C++.
 */
#ifndef TAVRIN_TAVRIN_H
#define TAVRIN_TAVRIN_H

/* The header is aligned by hand for reading: clang-format leaves it alone. */
/* clang-format off */

#include <stddef.h>
#include <stdint.h>

/* ---- Version ------------------------------------------------------------
 * The library's version; GetDllVersion returns "TAVRIN-" TAVRIN_VERSION_TEXT.
 * The build reads its version from these lines. */
#define TAVRIN_VERSION_MAJOR 3
#define TAVRIN_VERSION_MINOR 2
#define TAVRIN_VERSION_PATCH 0
#define TAVRIN_VERSION_TWEAK 0
#define TAVRIN_VERSION_TEXT  "3.2.0.0"
/* Nonzero when the header is at least MAJOR.MINOR: a host that needs an
 * extension tests the version it came in, for example
 * TAVRIN_VERSION_AT_LEAST(3, 2) before it calls Tavrin_GetListEx. */
#define TAVRIN_VERSION_AT_LEAST(major, minor) \
    (TAVRIN_VERSION_MAJOR > (major) || (TAVRIN_VERSION_MAJOR == (major) && TAVRIN_VERSION_MINOR >= (minor)))

#if defined(_WIN32)
#  define TAVRIN_CALL __stdcall
#  if defined(TAVRIN_BUILDING)
#    define TAVRIN_API __declspec(dllexport)
#  else
#    define TAVRIN_API __declspec(dllimport)
#  endif
#else
#  define TAVRIN_CALL
#  if defined(TAVRIN_BUILDING)
#    define TAVRIN_API __attribute__((visibility("default")))
#  else
#    define TAVRIN_API
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result codes ------------------------------------------------------ */

#define TAVRIN_OK                    0    /* success */
#define TAVRIN_ERR_ARG              (-1)  /* argument refused (null, empty, port out of range,
                                             missing record or callback for the chosen path,
                                             empty identifier, command text over 1440 bytes);
                                             log-on failed; log-off of an unknown handle;
                                             the socket library did not start */
#define TAVRIN_ERR_NO_HANDLE        (-2)  /* no connection has this handle */
#define TAVRIN_ERR_NOT_FOUND        (-103)/* binary query: the reply carries no device entry */
#define TAVRIN_ERR_NO_DEVICE_KEY    (-1013)/* binary query: neither identifier nor name given */
#define TAVRIN_ERR_CONNECTION_LOST   107  /* the connection was lost: the send failed (one
                                             reconnect has been tried), or the server closed
                                             it while the request waited (the next request
                                             connects again); the same handle may work again */
#define TAVRIN_ERR_PROXY_INVALID     152  /* connection request: "PROXYINVALID" */
#define TAVRIN_ERR_BAD_REPLY         301  /* text count: the wait failed; connection request:
                                             an answer of an unknown kind */
#define TAVRIN_ERR_TIMEOUT           302  /* no (fitting) reply within 5000 ms (the connection
                                             is closed; the next request connects again);
                                             connection request: "TIMEOUT" */
#define TAVRIN_ERR_USER_INVALID      303  /* connection request: "USERINVALID" */
#define TAVRIN_ERR_WRONG_REPLY       304  /* text query: not a "GETNVSBYID" reply; connection
                                             request: "FACTORYIDINVALID" */

/* Why the last log-on on the calling thread failed: Tavrin_LastLogonError()
 * (extension, since 3.1). Tavrin_ResultText gives their texts too. */
#define TAVRIN_LOGON_UNRESOLVED      401  /* the server name did not resolve to an IPv4 address */
#define TAVRIN_LOGON_DUPLICATE       402  /* a connection to this address and port is open and
                                             duplicates were not allowed */
#define TAVRIN_LOGON_TABLE_FULL      403  /* 1024 connections are open */
#define TAVRIN_LOGON_BAD_ADDRESS     404  /* not a host address: multicast, mask-shaped
                                             (0.0.0.0, 255.255.255.0, ...) or over 15 characters */
#define TAVRIN_LOGON_REFUSED         405  /* the server refused the connection: nothing listens
                                             on that port */
#define TAVRIN_LOGON_NO_ANSWER       406  /* the server did not answer within the 6 s connect check */
#define TAVRIN_LOGON_UNREACHABLE     407  /* the network or host is unreachable, or the connect
                                             failed with another socket error */
#define TAVRIN_LOGON_NO_SOCKET       408  /* no socket could be made: the socket library was not
                                             started (Tavrin_Startup), or no descriptor is left */
#define TAVRIN_LOGON_CANCELLED       409  /* cut short by Tavrin_Cleanup on another thread */

/* Selector value of the binary directory records; every other value selects
 * the text commands. */
#define TAVRIN_PROTOCOL_BINARY 5
#define TAVRIN_PROTOCOL_TEXT   0

/* ---- Records ------------------------------------------------------------
 * All text fields are NUL-terminated and zero behind the text; every copy
 * into a field is cut to the field's width minus one. Integers are in the
 * host's (little-endian) byte order. Offsets are given in the comments. */

/* The device record of the binary path: input and output of Tavrin_Query with
 * selector 5, and the record handed to DnsListCallback. 516 bytes. Fields
 * marked reserved are neither read nor written by the library. */
typedef struct NvsDnsInfo {
    char     szClient1[32];   /*   0 in: first client text, 15 characters sent */
    char     szClient2[32];   /*  32 in: second client text, 15 characters sent */
    char     szAddrPart2[32]; /*  64 out: address text behind its first "/", at most 15 */
    char     szName[32];      /*  96 in: device name (31 sent, in lower case); out: the name */
    uint32_t dwInfo2;         /* 128 out: passed through from the server */
    char     szId[64];        /* 132 in: device identifier (63 sent, wins over the name);
                                     out: the identifier, at most 31 */
    uint8_t  abReserved1[72]; /* 196 reserved */
    uint32_t dwInfo1;         /* 268 out: passed through from the server */
    uint32_t dwInfo3;         /* 272 out: passed through from the server */
    uint8_t  abReserved2[8];  /* 276 reserved */
    char     szAddrPart1[32]; /* 284 out: address text before its first "/", at most 15 */
    uint8_t  abReserved3[64]; /* 316 reserved */
    char     szTime[32];      /* 380 out: a time text, passed through, at most 31 */
    uint8_t  abReserved4[104];/* 412 reserved */
} NvsDnsInfo;                 /* 516 bytes */

/* One entry of a text list reply. 204 bytes. Items are the ";"-separated
 * parts of the entry; texts are cut to 31 characters, numbers are read as
 * strtol reads decimal numbers (no digits: 0; out of range: the int32 limit). */
typedef struct NvsTextEntry {
    char    szItem0[32];      /*   0 item 0; the reference server's column list0
                                     (its sample: the device identifier) */
    char    szItem1[32];      /*  32 item 1; column list1 (sample: the device name) */
    int32_t iItem2;           /*  64 item 2, as a number; column list2 (sample: the number of channels) */
    char    szItem3[32];      /*  68 item 3; column list3 (sample: the address, "10.1.2.3/8000") */
    int32_t iItem5;           /* 100 item 5, as a number; column list5 (sample: 1 online, 0 offline) */
    int32_t iReserved;        /* 104 always 0 */
    char    szItem4[32];      /* 108 item 4; column list4 (sample: the model) */
    uint8_t abReserved[64];   /* 140 always zero */
} NvsTextEntry;               /* 204 bytes */

/* The device record of the text path (Tavrin_Query with a selector other than 5).
 * 228 bytes. szNvsId must be NUL-terminated inside its field; the library reads
 * no byte past the field. */
typedef struct NvsTextQuery {
    uint8_t abReserved[32];   /*   0 not used */
    char    szItem0[32];      /*  32 out: item 0 of the answer; the reference server's column query0
                                     (its sample: the device name) */
    char    szItem1[32];      /*  64 out: item 1 of the answer; column query1 (sample: the address) */
    int32_t iItem2;           /*  96 out: item 2 of the answer, as a number; column query2
                                     (sample: the number of channels) */
    char    szNvsId[128];     /* 100 in: identifier of the device; must not be empty (the reference
                                     server compares it exactly with its column id) */
} NvsTextQuery;               /* 228 bytes */

/* The connection request of Tavrin_ConnectNVS, read only. 256 bytes. Every text
 * must be NUL-terminated inside its field; the library reads no byte past it.
 * The texts are sent unchanged and unescaped. */
typedef struct NvsConnectRequest {
    char    szArg0[32];       /*   0 field 2 of the "CONNECTNVS" command: the device; the reference server looks it up in its column id
                                     (unknown: 304, FACTORYIDINVALID) */
    char    szArg1[32];       /*  32 field 3: the user; the reference server refuses an empty one (303, USERINVALID) */
    char    szArg2[32];       /*  64 field 4: the proxy; the reference server refuses "badproxy" (152, PROXYINVALID) */
    char    szArg3[32];       /*  96 field 5, passed to the server; the reference server does not read it */
    char    szArg4[32];       /* 128 field 6, passed to the server; the reference server does not read it */
    int32_t iArg5;            /* 160 field 7, sent in signed decimal; the reference server answers a negative
                                     value with TIMEOUT (302) */
    char    szArg6[92];       /* 164 field 8 (the last), passed to the server; the reference server does not read it */
} NvsConnectRequest;          /* 256 bytes */

/* The answer of Tavrin_ConnectNVS, written only when it returns 0. 36 bytes. */
typedef struct NvsConnectResult {
    char    szField5[32];     /*  0 field 5 of the "CONNECTINFO" reply, at most 31; the reference
                                    server's column connect_text (its sample: "10.1.2.3:8000/live") */
    int32_t iField6;          /* 32 field 6 of the "CONNECTINFO" reply, as a number; column connect_number */
} NvsConnectResult;           /* 36 bytes */

/* ---- Callbacks ----------------------------------------------------------
 * Both list callbacks run on the connection's receive thread. The records
 * belong to the library and are valid only during the call: copy what you
 * keep. While a callback runs, no further reply of that connection is handled. */

/* Binary list: one call per device. iCount is the count that the server put
 * into that reply, passed through unchanged. */
typedef void (TAVRIN_CALL *DnsListCallback)(int32_t iCount, NvsDnsInfo* pEntry);

/* Text list: one call per "NVSLIST" reply of at most 8 entries. iCount is the
 * entry count that the reply announced; pEntries points to 8 records, the
 * first iCount of them filled (the rest zero). With iCount 0 pEntries is null.
 * A reply that announces a negative count is passed on the same way: iCount
 * negative and 8 zero records. */
typedef void (TAVRIN_CALL *NvsTextListCallback)(int32_t iCount, NvsTextEntry* pEntries);

/* Receiver of the debugger output (extension, since 3.1). */
typedef void (TAVRIN_CALL *TavrinDebugOutput)(const char* pszText);

/* Wire tap (extension, since 3.1): what happened to the bytes handed to it. */
#define TAVRIN_WIRE_SENT     1  /* a command frame or directory record handed to the socket */
#define TAVRIN_WIRE_RECEIVED 2  /* a whole unit that the receive path accepted */
#define TAVRIN_WIRE_SKIPPED  3  /* bytes dropped while resynchronising on the stream */

/* iTag: the connection's handle; pBytes/nBytes: the unit or the skipped bytes,
 * valid only during the call. */
typedef void (TAVRIN_CALL *TavrinWireTap)(int32_t iTag, int32_t iEvent, const uint8_t* pBytes, int32_t nBytes);

/* ---- Lifecycle ---------------------------------------------------------- */

/* Starts the platform's socket library (WSAStartup 2.2 on Windows; nothing to
 * start elsewhere). 0, or -1 when it did not start. Call before the first log-on. */
TAVRIN_API int32_t TAVRIN_CALL Tavrin_Startup(void);

/* Logs off every connection (each receive thread is told to stop first, then
 * the connections are destroyed in turn). Always 0. Does not reset the handle
 * counter; the host-IP facade keeps its (now stale) handle until HostIPCleanup. */
TAVRIN_API int32_t TAVRIN_CALL Tavrin_Cleanup(void);

/* Logs on to a directory server. pszServer: host name or dotted IPv4 address;
 * iPort: 70 to 65535; bAllowDuplicate: 0 refuses a second connection to the
 * same resolved address and port. Returns the new handle (0 or above) or -1
 * (argument refused, name not resolved, duplicate, 1024 connections open,
 * connect failed). A failed connect still uses up a handle number. Handles
 * count up from 0 and are never reused (after 2147483647 they wrap to 0).
 * @param pszServer        the server's host name or dotted IPv4 address
 * @param iPort            the server's TCP port, 70 to 65535
 * @param bAllowDuplicate  0: fail when a connection to the same address and port is open */
TAVRIN_API int32_t TAVRIN_CALL Tavrin_LogonServer(const char* pszServer, int32_t iPort, uint8_t bAllowDuplicate);

/* Closes the connection and releases it. 0, or -1 when no connection has the
 * handle. A request waiting on the connection returns -2 at once.
 * @param iTag  the connection's handle (from Tavrin_LogonServer) */
TAVRIN_API int32_t TAVRIN_CALL Tavrin_LogoffServer(int32_t iTag);

/* Accept their arguments and return 0; they do nothing else.
 * @param p1, p2, p3, p4  not read */
TAVRIN_API int32_t TAVRIN_CALL HostIPUpdate(void* p1, void* p2, void* p3, void* p4);
TAVRIN_API int32_t TAVRIN_CALL GetAllHostID(void* p1, void* p2, void* p3);
TAVRIN_API int32_t TAVRIN_CALL ClearAllHostID(void* p1, void* p2);

/* "TAVRIN-3.2.0.0", each in its own writable 16-byte array. */
TAVRIN_API char* TAVRIN_CALL GetDllVersion(void);
TAVRIN_API char* TAVRIN_CALL GetNewVersion(void);

/* ---- Requests -----------------------------------------------------------
 * Order of checks: arguments (-1), then the handle (-2), then the record or
 * callback of the chosen path (-1), then what the record itself must hold
 * (-1013 for a binary query without identifier and name; -1 for a text query
 * without identifier and for a command text over 1440 bytes). All of these
 * are made at once, without waiting for a request running on the same
 * handle, and before any network traffic. Only then does the request wait
 * for its turn on the handle; a handle being logged off then gives -2, and a
 * closed connection is connected again (107 when that fails).
 * A request whose send fails returns 107 after one reconnect attempt of the
 * same connection, whatever that attempt's outcome: call again. */

/* Looks one device up. Selector 5: binary, pDnsInfo is input and output
 * (szId wins over szName; neither gives -1013; the record is written only on
 * 0). Other selectors: text, by pTextInfo->szNvsId ("GETNVSBYID"); the record
 * is written only on 0. The record of the other path may be null.
 * @param iTag       the connection's handle
 * @param pDnsInfo   binary path: the device record, input and output (NvsDnsInfo)
 * @param pTextInfo  text path: the device record, input and output (NvsTextQuery)
 * @param iProtocol  5 (TAVRIN_PROTOCOL_BINARY): binary record; any other value: text command */
TAVRIN_API int32_t TAVRIN_CALL Tavrin_Query(int32_t iTag, NvsDnsInfo* pDnsInfo, NvsTextQuery* pTextInfo, int32_t iProtocol);

/* Client texts (pszClient1, pszClient2 here and in Tavrin_GetList; szClient1
 * and szClient2 of NvsDnsInfo in the binary query): two texts of the host's
 * that the library carries to the server without interpreting them. A server
 * may use them to tell its clients apart (an application or user name and a
 * credential, for example) and to decide what it answers; the reference server
 * ignores them. On the text path they are fields 2 and 3 of the command
 * ("CLIENT", "GETNVSHOSTNUM", client 1, client 2, tab-separated), sent whole
 * and unescaped, so they must hold no tab or line feed. On the binary path they
 * are the 32-byte slots at offsets 16 and 48 of the 176-byte directory record,
 * each cut to its first 15 characters. Both must be non-null; "" is allowed. */

/* Asks for the number of devices; *piCount is written only on 0.
 * @param iTag        the connection's handle
 * @param pszClient1  first client text (Client texts, in tavrin(3)), not null
 * @param pszClient2  second client text, not null
 * @param piCount     receives the number of devices, not null
 * @param iProtocol   5: binary record; any other value: text command */
TAVRIN_API int32_t TAVRIN_CALL Tavrin_GetCount(int32_t iTag, const char* pszClient1, const char* pszClient2, int32_t* piCount, int32_t iProtocol);

/* Requests the device list and returns once the request has been sent; the
 * entries arrive later through the callback of the chosen path, which stays
 * registered on the connection (replacing an earlier one) until the next
 * Tavrin_GetList or the log-off: keep it callable until then. The callback of
 * the other path may be null.
 *
 * iListArg is carried to the server unchanged on the binary path only: a
 * 32-bit little-endian integer at offset 112 of the 176-byte list record
 * (followed by the constant 20 at offset 116). Its meaning lies with the
 * server (a starting index or a filter, for example); the reference server
 * ignores it. The text path does not send it. The client texts are as for
 * Tavrin_GetCount.
 *
 * The library neither counts the entries nor reports the end of the list, and
 * a connection that breaks half-way delivers no more calls and no error. A
 * host that needs the complete list uses this pattern:
 *   1. Ask Tavrin_GetCount on the same framing and handle: N entries expected.
 *   2. Call Tavrin_GetList and collect the entries in the callback (binary:
 *      one entry per call; text: iCount entries per call).
 *   3. Wait until N entries arrived, or until a deadline passes without a new
 *      entry (5000 ms, the library's own reply wait, is a sound choice): the
 *      list is then incomplete - the server died or dropped the reply half-way
 *      - and the host reports it or starts over.
 *   4. The list may change between steps 1 and 2. On the binary path a
 *      server may put its current total into every entry's iCount (the
 *      reference server does): when it differs from N, take it as N. On the
 *      text path more entries than N mean the same. Asking the count again
 *      after the wait confirms that the list did not change under it.
 * Do not start a second list on a handle while the first is still arriving:
 * entries carry nothing that tells the two lists apart. examples/list.cpp
 * shows the pattern in full.
 * @param iTag         the connection's handle
 * @param pszClient1   first client text (see Tavrin_GetCount), not null
 * @param pszClient2   second client text, not null
 * @param iListArg     binary path: carried to the server unchanged; text path: not sent
 * @param pfnDnsList   binary path: called once per device (DnsListCallback)
 * @param pfnTextList  text path: called once per list reply (NvsTextListCallback)
 * @param iProtocol    5: binary record; any other value: text command */
TAVRIN_API int32_t TAVRIN_CALL Tavrin_GetList(int32_t iTag, const char* pszClient1, const char* pszClient2, int32_t iListArg,
                                              DnsListCallback pfnDnsList, NvsTextListCallback pfnTextList, int32_t iProtocol);

/* Asks the server to arrange a connection to a device (text path only).
 * 0 "CONNECTINFO" (pConnectResult filled), 152, 303, 304, 302, 301.
 * @param iTag             the connection's handle
 * @param pConnectRequest  what to connect to (NvsConnectRequest), read only, not null
 * @param pConnectResult   receives the answer (NvsConnectResult) on 0, not null */
TAVRIN_API int32_t TAVRIN_CALL Tavrin_ConnectNVS(int32_t iTag, const NvsConnectRequest* pConnectRequest, NvsConnectResult* pConnectResult);

/* The server's version text (binary path), at most 63 characters; an empty
 * text when the request failed; null when no connection has the handle, and
 * null too when the handle is logged off (or cleaned up) while the request
 * waits for its turn, its send or its reply (where the other requests
 * return -2). The
 * buffer belongs to the calling thread (a list callback's receive thread has
 * its own too): it is zeroed at the start of each call and stays valid until
 * the same thread calls again or ends, and no other thread's call changes it.
 * @param iTag  the connection's handle */
TAVRIN_API const char* TAVRIN_CALL Tavrin_GetServerVersion(int32_t iTag);

/* ---- Host-IP facade -----------------------------------------------------
 * One preset server and one connection for the whole process. */

/* Names the server (cut to 31 characters) and logs on. 0 when the facade was
 * not started before (even if the log-on failed); -1 when already started or
 * pszServer is null. An empty server text leaves the facade not started.
 * @param pszServer  the server's host name or dotted IPv4 address
 * @param nPort      the server's TCP port, kept for the facade's log-ons (a signed 16-bit
 *                   value: ports above 32767 cannot be named) */
TAVRIN_API int32_t TAVRIN_CALL HostIPStartup(const char* pszServer, int16_t nPort);

/* Logs the facade's connection off and forgets the server. Always 0. */
TAVRIN_API int32_t TAVRIN_CALL HostIPCleanup(void);

/* Looks a device up by name (binary query) and appends its address text
 * ("part1/part2"; "/" alone when the query failed) to pszAddress, a buffer of
 * 32 bytes. The append never writes past the 32 bytes: text that does not fit
 * is cut. Returns the query's result; -1 when not started or an argument is
 * null; 107 when the facade had no connection and its log-on failed.
 * @param pszClient1  first client text, not null
 * @param pszName     the device's name, not null
 * @param pszClient2  second client text, not null
 * @param pReserved   not read
 * @param pszAddress  a 32-byte buffer holding a NUL-terminated text, not null: the address is appended */
TAVRIN_API int32_t TAVRIN_CALL HostIPQuery(const char* pszClient1, const char* pszName, const char* pszClient2, void* pReserved,
                                           char* pszAddress);

/* ---- Extensions ---------------------------------------------------------- */

/* Extension (since 3.1): receives every text that the library hands to the debugger
 * output (the "TAVRIN >>" trace lines and the socket's own lines), unchanged,
 * on the thread that produces it. Null removes the receiver. On Windows the
 * texts also go to OutputDebugStringA.
 * @param pfnOutput  the receiver, or null */
TAVRIN_API void TAVRIN_CALL Tavrin_SetDebugOutput(TavrinDebugOutput pfnOutput);

/* Extension (since 3.1): a fixed English text for a result code, "unknown result" for a
 * code outside the table (TAVRIN_LOGON_* and TAVRIN_REQ_* codes included). The text is static; never free it.
 * @param iResult  a result code of any export, or a TAVRIN_LOGON_* code */
TAVRIN_API const char* TAVRIN_CALL Tavrin_ResultText(int32_t iResult);

/* Extension (since 3.1): a tap that sees the traffic of every connection. It is called
 * on the thread where the bytes pass: for TAVRIN_WIRE_SENT on the requesting
 * host thread, with the connection's request lock held, just before the bytes
 * go to the socket (also when the send then fails); for TAVRIN_WIRE_RECEIVED
 * and TAVRIN_WIRE_SKIPPED on the thread that read the bytes, before the unit
 * is handled: the connection's receive thread, or the requesting host thread
 * while it reads its own reply (a request waiting for its reply reads the
 * stream itself, with the connection's request lock held; list entries are
 * always read and handed on by the receive thread). The tap must return quickly and must not call into the library.
 * Skipped bytes are reported as contiguous runs; a run that spans two
 * received chunks may be reported in two parts. Null removes the tap; a tap
 * already running on another thread may still finish its call. Unset, the
 * tap costs nothing measurable.
 * @param pfnTap  the tap, or null */
TAVRIN_API void TAVRIN_CALL Tavrin_SetWireTap(TavrinWireTap pfnTap);

/* Extension (since 3.1): why the last log-on made on the calling thread failed, like
 * errno or GetLastError. Every Tavrin_LogonServer sets it, and so do the
 * log-ons that HostIPStartup and HostIPQuery make: 0 after a successful
 * log-on, -1 (TAVRIN_ERR_ARG) when an argument was refused, otherwise one of
 * the TAVRIN_LOGON_* codes. 0 on a thread that has not logged on. Other
 * exports leave it as it is. Tavrin_ResultText gives each code's text. */
TAVRIN_API int32_t TAVRIN_CALL Tavrin_LastLogonError(void);

/* ---- Extensions of 3.2 ------------------------------------------------------
 * Every callback of these exports carries the void* that the host passed in
 * (pUser), unchanged, as its first argument. */

/* How a list of Tavrin_GetListEx ended: the iEnd of TavrinListEndCallback
 * (extension, since 3.2). */
#define TAVRIN_LIST_COMPLETE   0     /* every entry that the server counted for this list arrived */
#define TAVRIN_LIST_LOST       107   /* the connection was lost mid-list (server closed it, a receive
                                        failed, or another request on the handle timed out or failed
                                        to send, which closes the connection) */
#define TAVRIN_LIST_CLOSED     (-2)  /* log-off or clean-up mid-list, or a later Tavrin_GetListEx on
                                        the same handle took its place */
#define TAVRIN_LIST_STALLED    302   /* no entry within the handle's reply wait */

/* Why a request failed: Tavrin_LastRequestError() (extension, since 3.2).
 * Tavrin_ResultText gives their texts. */
#define TAVRIN_REQ_SERVER_TIMEOUT 501  /* the server answered TIMEOUT (connection request: 302) */
#define TAVRIN_REQ_NO_REPLY       502  /* no (fitting) reply within the reply wait (302); the
                                          connection was closed */
#define TAVRIN_REQ_LINK_LOST      503  /* the server closed the connection or a receive failed
                                          during the wait (107) */
#define TAVRIN_REQ_SEND_FAILED    504  /* the send failed (107); the reconnect that followed worked */
#define TAVRIN_REQ_CLOSED         505  /* logged off or cleaned up during the request (-2) */

/* Connection events (extension, since 3.2): the iEvent of TavrinConnectionCallback. */
#define TAVRIN_CONN_LOST             1 /* iDetail: why, a TAVRIN_REQ_* code: 503 the server closed
                                          or reset the connection or a receive failed, 502 a request
                                          or a list got no reply within the reply wait (the library
                                          closed the connection), 504 a send failed */
#define TAVRIN_CONN_RESTORED         2 /* connected again; iDetail: 0 */
#define TAVRIN_CONN_RECONNECT_FAILED 3 /* the first reconnect after a loss failed; iDetail: its
                                          TAVRIN_LOGON_* code (405 refused, 406 no answer, ...) */

/* The results of Tavrin_GetConnectionState (extension, since 3.2). */
#define TAVRIN_STATE_DISCONNECTED 0
#define TAVRIN_STATE_CONNECTED    1

/* Entry callbacks of Tavrin_GetListEx (extension, since 3.2). Binary: one
 * call per device, iCount as the server put it into the entry. Text: one call
 * per "NVSLIST" reply, iCount entries filled (1 to 8). The records belong to
 * the library and are valid only during the call. */
typedef void (TAVRIN_CALL *TavrinDnsEntryCallback)(void* pUser, int32_t iCount, const NvsDnsInfo* pEntry);
typedef void (TAVRIN_CALL *TavrinTextEntryCallback)(void* pUser, int32_t iCount, const NvsTextEntry* pEntries);
/* The end of a list of Tavrin_GetListEx (extension, since 3.2): iEnd is a
 * TAVRIN_LIST_* code, iReceived the entries handed to the entry callback,
 * iExpected the entries the server counted for the list. */
typedef void (TAVRIN_CALL *TavrinListEndCallback)(void* pUser, int32_t iEnd, int32_t iReceived, int32_t iExpected);
/* Connection events (extension, since 3.2): iTag the handle, iEvent a
 * TAVRIN_CONN_* code, iDetail as that code says. */
typedef void (TAVRIN_CALL *TavrinConnectionCallback)(void* pUser, int32_t iTag, int32_t iEvent, int32_t iDetail);

/* Extension (since 3.2): requests the whole device list and reports its end.
 * Asks the count on the chosen framing first (as Tavrin_GetCount), then the
 * list (as Tavrin_GetList), and counts the entries as they arrive.
 *
 * Returns 0 when the list was requested: pfnEnd is then called exactly once,
 * after the last entry callback of the list. Otherwise the count's or the
 * send's result code (-1, -2, 107, 302, 301, ...; Tavrin_LastRequestError says
 * why) and no callback is made. Arguments are checked as for Tavrin_GetList;
 * pfnEnd and the entry callback of the chosen path must not be null (-1).
 *
 * The expected number is the count asked first; on the binary path a
 * positive iCount in an entry (the server's current total) takes its place,
 * on the text path more entries than counted raise it. The list ends:
 *   TAVRIN_LIST_COMPLETE (0)   when the expected number of entries arrived
 *                              (or a text reply announced 0 entries: the
 *                              server has no more; iExpected is then what
 *                              arrived);
 *   TAVRIN_LIST_LOST (107)     when the connection is lost mid-list: the
 *                              server closed or reset it, a receive failed,
 *                              or a request on the handle timed out or
 *                              failed to send (both close the connection);
 *   TAVRIN_LIST_CLOSED (-2)    on log-off, clean-up or a later
 *                              Tavrin_GetListEx of the same handle, before
 *                              that call returns (unless it is made from an
 *                              entry callback of the list: then once that
 *                              callback has returned);
 *   TAVRIN_LIST_STALLED (302)  when no entry arrived within the handle's
 *                              reply wait (Tavrin_SetTimeouts), counted from
 *                              the request and from each entry callback's
 *                              return. Like a missing reply, it puts the
 *                              connection down (TAVRIN_CONN_LOST with 502):
 *                              the next request connects again, so late
 *                              entries cannot join a later list.
 * Threads: the entry callbacks run on the connection's receive thread, one at
 * a time, in the order of the entries. pfnEnd runs on a thread of the list's
 * own (never the receive thread, never concurrently with an entry callback,
 * and never before the last entry callback has returned; none follows it), so
 * it may call every export, requests and Tavrin_GetListEx on the same handle
 * included. One exception: when the count is 0 (or negative) no list is
 * requested and pfnEnd(pUser, 0, 0, 0) is called on the calling thread before
 * Tavrin_GetListEx returns 0. A request on the same handle from an entry
 * callback ends by its time-out, as with Tavrin_GetList.
 * A list of this export takes over the list replies of its framing on the
 * handle: the callback that Tavrin_GetList registered for that framing is
 * dropped. Do not start a second list on a handle while one arrives: the
 * entries carry nothing that tells two lists apart (a later Tavrin_GetListEx
 * ends the earlier list with -2 before it asks its count).
 * @param iTag          the connection's handle
 * @param pszClient1    first client text (see Tavrin_GetCount), not null
 * @param pszClient2    second client text, not null
 * @param iListArg      binary path: carried to the server unchanged; text path: not sent
 * @param iProtocol     5: binary record; any other value: text command
 * @param pfnDnsEntry   binary path: called once per device (TavrinDnsEntryCallback)
 * @param pfnTextEntry  text path: called once per list reply (TavrinTextEntryCallback)
 * @param pfnEnd        called once when the list ended (TavrinListEndCallback), not null
 * @param pUser         handed to every callback unchanged */
TAVRIN_API int32_t TAVRIN_CALL Tavrin_GetListEx(int32_t iTag, const char* pszClient1, const char* pszClient2,
                                                int32_t iListArg, int32_t iProtocol, TavrinDnsEntryCallback pfnDnsEntry,
                                                TavrinTextEntryCallback pfnTextEntry, TavrinListEndCallback pfnEnd,
                                                void* pUser);

/* Extension (since 3.2): sets the handle's reply wait and connect check. Each
 * is 50 to 120000 ms (defaults 5000 and 6000); a send that waits for room in
 * a full send buffer is bounded by the reply wait as well. 0 on success; -1 when a value
 * is out of range (nothing changes); -2 when no connection has the handle. A
 * request already waiting keeps its wait; the next request, every list, and
 * every reconnect of the handle use the new values. The time-out rules hold
 * with them: a request without a reply within the reply wait returns 302 and
 * closes the connection, which the next request opens again, bounded by the
 * connect check. The host-IP facade's connections keep the defaults.
 * @param iTag              the connection's handle
 * @param iReplyWaitMs      how long a request waits for its reply (and a list for its next entry)
 * @param iConnectCheckMs   how long a reconnect waits for the server to accept */
TAVRIN_API int32_t TAVRIN_CALL Tavrin_SetTimeouts(int32_t iTag, int32_t iReplyWaitMs, int32_t iConnectCheckMs);

/* Extension (since 3.2): sets the receiver of the handle's connection events.
 * pfn is called once when the connection is lost (TAVRIN_CONN_LOST with the
 * reason) and, after a loss, once when a reconnect succeeded
 * (TAVRIN_CONN_RESTORED) or once when the first reconnect failed
 * (TAVRIN_CONN_RECONNECT_FAILED with its cause; later failed attempts of the
 * same loss are not reported again). The library reconnects only when a
 * request asks it to (as always), so a restore follows the next request. Log-off
 * and clean-up report nothing. Threads: a loss caused by the server
 * (closed, reset, failed receive) is reported on the connection's receive
 * thread; a loss or reconnect noticed by a request on the requesting thread,
 * after its request lock was released and before the request export returns; a
 * stalled list's loss on the library's own timer thread. One call at a time
 * per handle, in order. The callback may call every export (requests and
 * log-off of the same handle included: a request from the receive thread cannot
 * reconnect there and returns 107). Null removes the callback; a call already
 * running may still finish. 0, or -2 when no connection has the handle.
 * @param iTag   the connection's handle
 * @param pfn    the callback (TavrinConnectionCallback), or null
 * @param pUser  handed to the callback unchanged */
TAVRIN_API int32_t TAVRIN_CALL Tavrin_SetConnectionCallback(int32_t iTag, TavrinConnectionCallback pfn, void* pUser);

/* Extension (since 3.2): whether the handle's connection is up.
 * TAVRIN_STATE_CONNECTED (1) while it is up as far as the library knows,
 * TAVRIN_STATE_DISCONNECTED (0) after a loss until a request connects again;
 * -2 when no connection has the handle.
 * @param iTag  the connection's handle */
TAVRIN_API int32_t TAVRIN_CALL Tavrin_GetConnectionState(int32_t iTag);

/* Extension (since 3.2): why the last request on the calling thread failed.
 * Like errno, thread-local as Tavrin_LastLogonError. Set by every
 * request export (Tavrin_Query, Tavrin_GetCount, Tavrin_GetList,
 * Tavrin_ConnectNVS, Tavrin_GetServerVersion, Tavrin_GetListEx, HostIPQuery):
 * 0 on success; otherwise
 *   501 TAVRIN_REQ_SERVER_TIMEOUT  the server answered TIMEOUT (302)
 *   502 TAVRIN_REQ_NO_REPLY        no fitting reply within the reply wait (302)
 *   503 TAVRIN_REQ_LINK_LOST       the server closed the connection or a receive failed (107)
 *   504 TAVRIN_REQ_SEND_FAILED     the send failed; the reconnect after it worked (107)
 *   505 TAVRIN_REQ_CLOSED          logged off or cleaned up during the request (-2)
 *   401-409 TAVRIN_LOGON_*         a reconnect failed, for this cause (107)
 * or the result itself where nothing more is known (-1, -2, -103, -1013, 152,
 * 301, 303, 304). For Tavrin_GetServerVersion it is the cause of an empty
 * text (0 with a version text; for null -2, or 505 when a log-off woke it).
 * Other exports leave it alone. */
TAVRIN_API int32_t TAVRIN_CALL Tavrin_LastRequestError(void);

/* Extension (since 3.2): moves the log file or turns it off. A path moves it
 * there (the open file is closed; the next entry opens the new one, emptying
 * it, with the same rules as the default place); null turns the log file off
 * (entries are dropped). The default place is as before. 0, or -1 for an empty
 * path (nothing changes). Affects the whole process.
 * @param pszPath  the log file's new path, or null */
TAVRIN_API int32_t TAVRIN_CALL Tavrin_SetLogFile(const char* pszPath);

/* ---- Function-pointer types ---------------------------------------------
 * One type per export, for hosts that load the library at run time
 * (LoadLibraryA and GetProcAddress on Windows, dlopen and dlsym elsewhere)
 * and look each export up by its plain name:
 *
 *     TAVRIN_PFN_GetCount pfnGetCount =
 *         (TAVRIN_PFN_GetCount)GetProcAddress(hDll, "Tavrin_GetCount");
 *
 * The name is TAVRIN_PFN_ and the export's name without its "Tavrin_" prefix. */
typedef int32_t     (TAVRIN_CALL *TAVRIN_PFN_Startup)(void);
typedef int32_t     (TAVRIN_CALL *TAVRIN_PFN_Cleanup)(void);
typedef int32_t     (TAVRIN_CALL *TAVRIN_PFN_LogonServer)(const char* pszServer, int32_t iPort, uint8_t bAllowDuplicate);
typedef int32_t     (TAVRIN_CALL *TAVRIN_PFN_LogoffServer)(int32_t iTag);
typedef int32_t     (TAVRIN_CALL *TAVRIN_PFN_HostIPUpdate)(void* p1, void* p2, void* p3, void* p4);
typedef int32_t     (TAVRIN_CALL *TAVRIN_PFN_GetAllHostID)(void* p1, void* p2, void* p3);
typedef int32_t     (TAVRIN_CALL *TAVRIN_PFN_ClearAllHostID)(void* p1, void* p2);
typedef char*       (TAVRIN_CALL *TAVRIN_PFN_GetDllVersion)(void);
typedef char*       (TAVRIN_CALL *TAVRIN_PFN_GetNewVersion)(void);
typedef int32_t     (TAVRIN_CALL *TAVRIN_PFN_Query)(int32_t iTag, NvsDnsInfo* pDnsInfo, NvsTextQuery* pTextInfo, int32_t iProtocol);
typedef int32_t     (TAVRIN_CALL *TAVRIN_PFN_GetCount)(int32_t iTag, const char* pszClient1, const char* pszClient2, int32_t* piCount,
                                                       int32_t iProtocol);
typedef int32_t     (TAVRIN_CALL *TAVRIN_PFN_GetList)(int32_t iTag, const char* pszClient1, const char* pszClient2, int32_t iListArg,
                                                      DnsListCallback pfnDnsList, NvsTextListCallback pfnTextList, int32_t iProtocol);
typedef int32_t     (TAVRIN_CALL *TAVRIN_PFN_ConnectNVS)(int32_t iTag, const NvsConnectRequest* pConnectRequest,
                                                         NvsConnectResult* pConnectResult);
typedef const char* (TAVRIN_CALL *TAVRIN_PFN_GetServerVersion)(int32_t iTag);
typedef int32_t     (TAVRIN_CALL *TAVRIN_PFN_HostIPStartup)(const char* pszServer, int16_t nPort);
typedef int32_t     (TAVRIN_CALL *TAVRIN_PFN_HostIPCleanup)(void);
typedef int32_t     (TAVRIN_CALL *TAVRIN_PFN_HostIPQuery)(const char* pszClient1, const char* pszName, const char* pszClient2,
                                                          void* pReserved, char* pszAddress);
typedef void        (TAVRIN_CALL *TAVRIN_PFN_SetDebugOutput)(TavrinDebugOutput pfnOutput);
typedef const char* (TAVRIN_CALL *TAVRIN_PFN_ResultText)(int32_t iResult);
typedef void        (TAVRIN_CALL *TAVRIN_PFN_SetWireTap)(TavrinWireTap pfnTap);
typedef int32_t     (TAVRIN_CALL *TAVRIN_PFN_LastLogonError)(void);
typedef int32_t     (TAVRIN_CALL *TAVRIN_PFN_GetListEx)(int32_t iTag, const char* pszClient1, const char* pszClient2,
                                                        int32_t iListArg, int32_t iProtocol,
                                                        TavrinDnsEntryCallback pfnDnsEntry,
                                                        TavrinTextEntryCallback pfnTextEntry,
                                                        TavrinListEndCallback pfnEnd, void* pUser);
typedef int32_t     (TAVRIN_CALL *TAVRIN_PFN_SetTimeouts)(int32_t iTag, int32_t iReplyWaitMs, int32_t iConnectCheckMs);
typedef int32_t     (TAVRIN_CALL *TAVRIN_PFN_SetConnectionCallback)(int32_t iTag, TavrinConnectionCallback pfn, void* pUser);
typedef int32_t     (TAVRIN_CALL *TAVRIN_PFN_GetConnectionState)(int32_t iTag);
typedef int32_t     (TAVRIN_CALL *TAVRIN_PFN_LastRequestError)(void);
typedef int32_t     (TAVRIN_CALL *TAVRIN_PFN_SetLogFile)(const char* pszPath);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* clang-format on */

#endif /* TAVRIN_TAVRIN_H */

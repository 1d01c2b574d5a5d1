// C# binding of the tavrin client library (tavrin.dll on Windows x64,
// libtavrin.so.3 elsewhere: Mono maps "tavrin" to it through the dllmap of
// Tavrin.Net.dll.config, .NET 6 and later through the resolver that Native
// registers; either way the runtime package alone is enough).
//
// Two layers:
//   Tavrin.Native      P/Invoke declarations of every export, the records
//                      with their exact layouts, the callback delegates and
//                      the result codes, one to one with tavrin/tavrin.h.
//   TavrinConnection   an IDisposable connection with Count, ListBinary,
//                      ListText, Query*, Connect and ServerVersion; failures
//                      are raised as TavrinException, which carries the
//                      result code and Tavrin_ResultText. TavrinHostIP wraps
//                      the host-IP facade, TavrinLibrary the process-wide
//                      exports.
//
// C# 7; only APIs that .NET Framework 4.x, Mono and .NET 6 and later share.
// The library is 64-bit: the host process must run as x64.
using System;
using System.Collections.Generic;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

namespace Tavrin {

/// <summary>The result codes of the library (TAVRIN_* in the header).</summary>
public static class TavrinResult {
    public const int Ok = 0;
    public const int ArgumentRefused = -1;
    public const int NoHandle = -2;
    public const int NotFound = -103;
    public const int NoDeviceKey = -1013;
    public const int ConnectionLost = 107;
    public const int ProxyInvalid = 152;
    public const int BadReply = 301;
    public const int Timeout = 302;
    public const int UserInvalid = 303;
    public const int WrongReply = 304;

    // Why a log-on failed (Tavrin_LastLogonError; TavrinException.LogonError).
    public const int LogonUnresolved = 401;
    public const int LogonDuplicate = 402;
    public const int LogonTableFull = 403;
    public const int LogonBadAddress = 404;
    public const int LogonRefused = 405;
    public const int LogonNoAnswer = 406;
    public const int LogonUnreachable = 407;
    public const int LogonNoSocket = 408;
    public const int LogonCancelled = 409;
}

/// <summary>The framing of a request: text commands or binary directory records.</summary>
public enum TavrinFraming {
    Text = 0,
    Binary = 5,
}

/// <summary>The P/Invoke layer: every export and record of tavrin/tavrin.h.</summary>
public static class Native {
    /// <summary>"tavrin": tavrin.dll on Windows, libtavrin.so.3 elsewhere.</summary>
    public const string Library = "tavrin";

    /// <summary>The file that "tavrin" stands for outside Windows: the runtime package's SONAME.</summary>
    public const string UnixLibraryFile = "libtavrin.so.3";

    // .NET Core 3.0 and later (so .NET 6 and later) would look for
    // libtavrin.so, which only the development package installs: a resolver
    // maps "tavrin" to libtavrin.so.3 first. NativeLibrary is found by
    // reflection, so that this file still builds for .NET Framework and Mono,
    // which have no NativeLibrary; Mono takes the dllmap of
    // Tavrin.Net.dll.config instead. The type initializer runs before the
    // first call into the library.
    static readonly MethodInfo s_tryLoad;

    static Native() {
        if (Environment.OSVersion.Platform == PlatformID.Win32NT)
            return; // tavrin.dll is found as it is
        Assembly core = typeof(object).Assembly;
        Type nativeLibrary = core.GetType("System.Runtime.InteropServices.NativeLibrary", false);
        Type resolverType = core.GetType("System.Runtime.InteropServices.DllImportResolver", false);
        if (nativeLibrary == null || resolverType == null)
            return;
        s_tryLoad = nativeLibrary.GetMethod("TryLoad", new[] {
            typeof(string), typeof(Assembly), typeof(DllImportSearchPath?), typeof(IntPtr).MakeByRefType() });
        MethodInfo set = nativeLibrary.GetMethod("SetDllImportResolver", new[] { typeof(Assembly), resolverType });
        MethodInfo resolve = typeof(Native).GetMethod(nameof(Resolve), BindingFlags.NonPublic | BindingFlags.Static);
        if (s_tryLoad == null || set == null || resolve == null)
            return;
        try {
            set.Invoke(null, new object[] { typeof(Native).Assembly, Delegate.CreateDelegate(resolverType, resolve) });
        } catch (TargetInvocationException) {
            // The host registered a resolver of its own for this assembly: it decides.
        }
    }

    // "tavrin" -> libtavrin.so.3 where it loads; otherwise the runtime's own
    // search (IntPtr.Zero), which finds libtavrin.so of the development package.
    static IntPtr Resolve(string libraryName, Assembly assembly, DllImportSearchPath? searchPath) {
        if (libraryName != Library || s_tryLoad == null)
            return IntPtr.Zero;
        object[] args = { UnixLibraryFile, assembly, searchPath, IntPtr.Zero };
        return (bool)s_tryLoad.Invoke(null, args) ? (IntPtr)args[3] : IntPtr.Zero;
    }

    public const int TAVRIN_WIRE_SENT = 1;
    public const int TAVRIN_WIRE_RECEIVED = 2;
    public const int TAVRIN_WIRE_SKIPPED = 3;

    // ---- Records: fixed-size fields at the header's offsets. Text fields
    // are ANSI and NUL-terminated; a text longer than its field minus one is
    // cut when the record is passed to the library. Reserved byte arrays may
    // stay null (they are passed as zeros). ----

    /// <summary>The device record of the binary path (516 bytes).</summary>
    [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Ansi)]
    public struct NvsDnsInfo {
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 32)] public string szClient1;   //   0
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 32)] public string szClient2;   //  32
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 32)] public string szAddrPart2; //  64
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 32)] public string szName;      //  96
        public uint dwInfo2;                                                            // 128
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 64)] public string szId;        // 132
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 72)] public byte[] abReserved1; // 196
        public uint dwInfo1;                                                            // 268
        public uint dwInfo3;                                                            // 272
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 8)] public byte[] abReserved2;  // 276
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 32)] public string szAddrPart1; // 284
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 64)] public byte[] abReserved3; // 316
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 32)] public string szTime;      // 380
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 104)] public byte[] abReserved4; // 412
    }

    /// <summary>One entry of a text list reply (204 bytes).</summary>
    [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Ansi)]
    public struct NvsTextEntry {
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 32)] public string szItem0; //   0
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 32)] public string szItem1; //  32
        public int iItem2;                                                          //  64
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 32)] public string szItem3; //  68
        public int iItem5;                                                          // 100
        public int iReserved;                                                       // 104
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 32)] public string szItem4; // 108
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 64)] public byte[] abReserved; // 140
    }

    /// <summary>The device record of the text path (228 bytes).</summary>
    [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Ansi)]
    public struct NvsTextQuery {
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 32)] public byte[] abReserved; //   0
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 32)] public string szItem0;     //  32
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 32)] public string szItem1;     //  64
        public int iItem2;                                                              //  96
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 128)] public string szNvsId;    // 100
    }

    /// <summary>The connection request of Tavrin_ConnectNVS (256 bytes).</summary>
    [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Ansi)]
    public struct NvsConnectRequest {
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 32)] public string szArg0; //   0
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 32)] public string szArg1; //  32
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 32)] public string szArg2; //  64
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 32)] public string szArg3; //  96
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 32)] public string szArg4; // 128
        public int iArg5;                                                          // 160
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 92)] public string szArg6; // 164
    }

    /// <summary>The answer of Tavrin_ConnectNVS (36 bytes).</summary>
    [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Ansi)]
    public struct NvsConnectResult {
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 32)] public string szField5; //  0
        public int iField6;                                                          // 32
    }

    // ---- Callbacks. They run on a thread of the library's: an exception
    // must never leave them (catch everything inside), and the delegate
    // passed must stay reachable for as long as the library may call it
    // (TavrinConnection and TavrinLibrary keep theirs). ----

    /// <summary>Binary list: one call per device; pEntry points to an NvsDnsInfo valid during the call.</summary>
    [UnmanagedFunctionPointer(CallingConvention.Winapi)]
    public delegate void DnsListCallback(int iCount, IntPtr pEntry);

    /// <summary>Text list: pEntries points to 8 NvsTextEntry records, the first iCount filled; null when iCount is 0.</summary>
    [UnmanagedFunctionPointer(CallingConvention.Winapi)]
    public delegate void NvsTextListCallback(int iCount, IntPtr pEntries);

    /// <summary>Tavrin_GetListEx, binary path (since 3.2): pUser as passed; pEntry an NvsDnsInfo valid during the call.</summary>
    [UnmanagedFunctionPointer(CallingConvention.Winapi)]
    public delegate void TavrinDnsEntryCallback(IntPtr pUser, int iCount, IntPtr pEntry);

    /// <summary>Tavrin_GetListEx, text path (since 3.2): pEntries points to iCount filled NvsTextEntry records.</summary>
    [UnmanagedFunctionPointer(CallingConvention.Winapi)]
    public delegate void TavrinTextEntryCallback(IntPtr pUser, int iCount, IntPtr pEntries);

    /// <summary>The end of a list of Tavrin_GetListEx (since 3.2): iEnd 0 complete, 107 lost, -2 closed, 302 stalled.</summary>
    [UnmanagedFunctionPointer(CallingConvention.Winapi)]
    public delegate void TavrinListEndCallback(IntPtr pUser, int iEnd, int iReceived, int iExpected);

    /// <summary>Connection events (since 3.2): iEvent 1 lost, 2 restored, 3 reconnect failed.</summary>
    [UnmanagedFunctionPointer(CallingConvention.Winapi)]
    public delegate void TavrinConnectionCallback(IntPtr pUser, int iTag, int iEvent, int iDetail);

    /// <summary>Receiver of the debugger output; pszText is an ANSI text valid during the call.</summary>
    [UnmanagedFunctionPointer(CallingConvention.Winapi)]
    public delegate void TavrinDebugOutput(IntPtr pszText);

    /// <summary>Wire tap; pBytes/nBytes valid during the call.</summary>
    [UnmanagedFunctionPointer(CallingConvention.Winapi)]
    public delegate void TavrinWireTap(int iTag, int iEvent, IntPtr pBytes, int nBytes);

    // ---- Exports. Texts returned by the library are static buffers: they
    // come back as IntPtr (read them with Marshal.PtrToStringAnsi, never free
    // them). ----

    [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
    public static extern int Tavrin_Startup();

    [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
    public static extern int Tavrin_Cleanup();

    [DllImport(Library, CallingConvention = CallingConvention.Winapi, CharSet = CharSet.Ansi, BestFitMapping = false)]
    public static extern int Tavrin_LogonServer(string pszServer, int iPort, byte bAllowDuplicate);

    [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
    public static extern int Tavrin_LogoffServer(int iTag);

    [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
    public static extern int HostIPUpdate(IntPtr p1, IntPtr p2, IntPtr p3, IntPtr p4);

    [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
    public static extern int GetAllHostID(IntPtr p1, IntPtr p2, IntPtr p3);

    [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
    public static extern int ClearAllHostID(IntPtr p1, IntPtr p2);

    [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
    public static extern IntPtr GetDllVersion();

    [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
    public static extern IntPtr GetNewVersion();

    /// <summary>Binary query (iProtocol 5): pDnsInfo is input and output.</summary>
    [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
    public static extern int Tavrin_Query(int iTag, ref NvsDnsInfo pDnsInfo, IntPtr pTextInfo, int iProtocol);

    /// <summary>Text query (iProtocol other than 5): pTextInfo is input and output.</summary>
    [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
    public static extern int Tavrin_Query(int iTag, IntPtr pDnsInfo, ref NvsTextQuery pTextInfo, int iProtocol);

    /// <summary>Both records as raw pointers (IntPtr.Zero for null).</summary>
    [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
    public static extern int Tavrin_Query(int iTag, IntPtr pDnsInfo, IntPtr pTextInfo, int iProtocol);

    [DllImport(Library, CallingConvention = CallingConvention.Winapi, CharSet = CharSet.Ansi, BestFitMapping = false)]
    public static extern int Tavrin_GetCount(int iTag, string pszClient1, string pszClient2, out int piCount, int iProtocol);

    [DllImport(Library, CallingConvention = CallingConvention.Winapi, CharSet = CharSet.Ansi, BestFitMapping = false)]
    public static extern int Tavrin_GetList(int iTag, string pszClient1, string pszClient2, int iListArg,
                                            DnsListCallback pfnDnsList, NvsTextListCallback pfnTextList, int iProtocol);

    [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
    public static extern int Tavrin_ConnectNVS(int iTag, [In] ref NvsConnectRequest pConnectRequest,
                                               ref NvsConnectResult pConnectResult);

    [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
    public static extern IntPtr Tavrin_GetServerVersion(int iTag);

    [DllImport(Library, CallingConvention = CallingConvention.Winapi, CharSet = CharSet.Ansi, BestFitMapping = false)]
    public static extern int HostIPStartup(string pszServer, short nPort);

    [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
    public static extern int HostIPCleanup();

    /// <summary>pszAddress: a buffer of exactly 32 bytes, NUL-terminated text that the result is appended to.</summary>
    [DllImport(Library, CallingConvention = CallingConvention.Winapi, CharSet = CharSet.Ansi, BestFitMapping = false)]
    public static extern int HostIPQuery(string pszClient1, string pszName, string pszClient2, IntPtr pReserved,
                                         [In, Out] byte[] pszAddress);

    [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
    public static extern void Tavrin_SetDebugOutput(TavrinDebugOutput pfnOutput);

    [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
    public static extern IntPtr Tavrin_ResultText(int iResult);

    [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
    public static extern void Tavrin_SetWireTap(TavrinWireTap pfnTap);

    /// <summary>Why the calling thread's last log-on failed: 0, -1 or a TavrinResult.Logon* code.</summary>
    [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
    public static extern int Tavrin_LastLogonError();

    // ---- Extensions of 3.2 ----

    [DllImport(Library, CallingConvention = CallingConvention.Winapi, CharSet = CharSet.Ansi, BestFitMapping = false)]
    public static extern int Tavrin_GetListEx(int iTag, string pszClient1, string pszClient2, int iListArg, int iProtocol,
                                              TavrinDnsEntryCallback pfnDnsEntry, TavrinTextEntryCallback pfnTextEntry,
                                              TavrinListEndCallback pfnEnd, IntPtr pUser);

    [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
    public static extern int Tavrin_SetTimeouts(int iTag, int iReplyWaitMs, int iConnectCheckMs);

    [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
    public static extern int Tavrin_SetConnectionCallback(int iTag, TavrinConnectionCallback pfn, IntPtr pUser);

    [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
    public static extern int Tavrin_GetConnectionState(int iTag);

    [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
    public static extern int Tavrin_LastRequestError();

    [DllImport(Library, CallingConvention = CallingConvention.Winapi, CharSet = CharSet.Ansi, BestFitMapping = false)]
    public static extern int Tavrin_SetLogFile(string pszPath);

    /// <summary>A static text of the library as a string ("" for null).</summary>
    public static string Text(IntPtr psz) {
        return psz == IntPtr.Zero ? "" : Marshal.PtrToStringAnsi(psz);
    }
}

// ---- The idiomatic layer ----------------------------------------------------

/// <summary>
/// A failure of the library: the result code and the library's text for it; for a
/// failed log-on also why it failed (LogonError, a TavrinResult.Logon* code).
/// </summary>
public class TavrinException : Exception {
    public TavrinException(int result, string operation) : this(result, operation, null) {}

    public TavrinException(int result, string operation, Exception inner) : this(result, operation, 0, inner) {}

    /// <summary>A failed log-on: logonError is what Tavrin_LastLogonError gave right after it.</summary>
    public TavrinException(int result, string operation, int logonError, Exception inner = null)
        : base(operation + ": " + TavrinLibrary.ResultText(result) + " (" + result + ")" +
                   (logonError != 0 ? ": " + TavrinLibrary.ResultText(logonError) + " (" + logonError + ")" : ""),
               inner) {
        Result = result;
        ResultText = TavrinLibrary.ResultText(result);
        LogonError = logonError;
        LogonErrorText = logonError != 0 ? TavrinLibrary.ResultText(logonError) : "";
    }

    /// <summary>The result code (TavrinResult).</summary>
    public int Result { get; }

    /// <summary>Tavrin_ResultText of the code.</summary>
    public string ResultText { get; }

    /// <summary>Why a log-on failed (TavrinResult.Logon*, or -1 for a refused argument); 0 for other failures.</summary>
    public int LogonError { get; }

    /// <summary>Tavrin_ResultText of LogonError ("" when it is 0).</summary>
    public string LogonErrorText { get; }
}

/// <summary>
/// A list that did not complete: fewer entries than the count arrived before the
/// idle deadline (the server died or dropped its reply), or the count asked after
/// the list differs from the entries read (Changed: the list changed while it was
/// read; list again). Result is TavrinResult.Timeout for the first,
/// TavrinResult.BadReply for the second; the entries that did arrive are in Partial.
/// </summary>
public class TavrinListIncompleteException : TavrinException {
    public TavrinListIncompleteException(string operation, int expected, int received, System.Collections.IList partial,
                                         bool changed)
        : this(operation, expected, received, partial, changed, changed ? TavrinResult.BadReply : TavrinResult.Timeout) {}

    /// <summary>A list that ended early (Tavrin_GetListEx): end is 302 (stalled), 107 (connection lost) or -2 (closed).</summary>
    public TavrinListIncompleteException(string operation, int expected, int received, System.Collections.IList partial,
                                         bool changed, int end)
        : base(end, operation + ": " + received + " of " + expected + " entries" +
                   (changed ? ", the list changed while it was read"
                    : end == TavrinResult.ConnectionLost ? ", the connection was lost"
                    : end == TavrinResult.NoHandle ? ", the connection was closed"
                                                   : ", none for the idle deadline")) {
        Expected = expected;
        Received = received;
        Partial = partial;
        Changed = changed;
    }

    /// <summary>The count the list should have had (after the list, when Changed).</summary>
    public int Expected { get; }
    public int Received { get; }
    /// <summary>True when the list arrived but the count changed while it was read.</summary>
    public bool Changed { get; }
    /// <summary>The entries received (a List of TavrinDevice or TavrinTextEntry).</summary>
    public System.Collections.IList Partial { get; }
}

/// <summary>A device of the binary path (list entry or query answer).</summary>
public sealed class TavrinDevice {
    public string Id { get; private set; }
    public string Name { get; private set; }
    /// <summary>The address text before its first "/".</summary>
    public string AddressPart1 { get; private set; }
    /// <summary>The address text behind its first "/".</summary>
    public string AddressPart2 { get; private set; }
    public string Address => AddressPart1 + "/" + AddressPart2;
    public uint Info1 { get; private set; }
    public uint Info2 { get; private set; }
    public uint Info3 { get; private set; }
    public string Time { get; private set; }

    internal static TavrinDevice From(ref Native.NvsDnsInfo info) {
        return new TavrinDevice {
            Id = info.szId ?? "", Name = info.szName ?? "", AddressPart1 = info.szAddrPart1 ?? "",
            AddressPart2 = info.szAddrPart2 ?? "", Info1 = info.dwInfo1, Info2 = info.dwInfo2, Info3 = info.dwInfo3,
            Time = info.szTime ?? "",
        };
    }
}

/// <summary>An entry of the text list: six items whose meaning host and server agree on.</summary>
public sealed class TavrinTextEntry {
    public string Item0 { get; private set; }
    public string Item1 { get; private set; }
    public int Item2 { get; private set; }
    public string Item3 { get; private set; }
    public string Item4 { get; private set; }
    public int Item5 { get; private set; }

    internal static TavrinTextEntry From(ref Native.NvsTextEntry e) {
        return new TavrinTextEntry {
            Item0 = e.szItem0 ?? "", Item1 = e.szItem1 ?? "", Item2 = e.iItem2, Item3 = e.szItem3 ?? "",
            Item4 = e.szItem4 ?? "", Item5 = e.iItem5,
        };
    }
}

/// <summary>The answer of a text query: three items.</summary>
public sealed class TavrinTextAnswer {
    public string Item0 { get; internal set; }
    public string Item1 { get; internal set; }
    public int Item2 { get; internal set; }
}

/// <summary>The answer of a connection request ("CONNECTINFO" fields 5 and 6).</summary>
public sealed class TavrinConnectInfo {
    public string Text { get; internal set; }
    public int Number { get; internal set; }
}

/// <summary>Process-wide exports of the library.</summary>
public static class TavrinLibrary {
    static readonly object s_lock = new object();
    static bool s_started;
    static Native.TavrinWireTap s_wireTap;        // kept alive while registered
    static Native.TavrinDebugOutput s_debugOutput; // likewise
    static Action<int, int, byte[]> s_wireTapHandler;
    static Action<string> s_debugHandler;

    /// <summary>Starts the platform's socket library once per process; TavrinConnection calls it.</summary>
    public static void Startup() {
        lock (s_lock) {
            if (s_started)
                return;
            int r = Native.Tavrin_Startup();
            if (r != TavrinResult.Ok)
                throw new TavrinException(r, "Tavrin_Startup");
            s_started = true;
        }
    }

    /// <summary>Logs off every connection of the process (Tavrin_Cleanup). Disposing each connection is the usual way.</summary>
    public static void Cleanup() {
        Native.Tavrin_Cleanup();
        TavrinConnection.ForgetAll();
    }

    /// <summary>GetDllVersion, e.g. "TAVRIN-3.2.0.0".</summary>
    public static string Version => Native.Text(Native.GetDllVersion());

    /// <summary>Tavrin_ResultText.</summary>
    public static string ResultText(int result) {
        return Native.Text(Native.Tavrin_ResultText(result));
    }

    /// <summary>
    /// Receives (connection handle, event TAVRIN_WIRE_*, bytes) for every unit sent
    /// or received and every run of skipped bytes, on the library's threads. It must
    /// return quickly and not call into the library; an exception it throws is
    /// swallowed. Null removes it.
    /// </summary>
    public static void SetWireTap(Action<int, int, byte[]> handler) {
        lock (s_lock) {
            s_wireTapHandler = handler;
            if (handler == null) {
                Native.Tavrin_SetWireTap(null);
                // s_wireTap stays referenced: a call already running may still finish.
                return;
            }
            if (s_wireTap == null)
                s_wireTap = OnWire;
            Native.Tavrin_SetWireTap(s_wireTap);
        }
    }

    /// <summary>Receives every debugger-output text of the library. Null removes it.</summary>
    public static void SetDebugOutput(Action<string> handler) {
        lock (s_lock) {
            s_debugHandler = handler;
            if (handler == null) {
                Native.Tavrin_SetDebugOutput(null);
                return;
            }
            if (s_debugOutput == null)
                s_debugOutput = OnDebug;
            Native.Tavrin_SetDebugOutput(s_debugOutput);
        }
    }

    static void OnWire(int iTag, int iEvent, IntPtr pBytes, int nBytes) {
        try {
            Action<int, int, byte[]> h = s_wireTapHandler;
            if (h == null)
                return;
            byte[] ab = new byte[Math.Max(nBytes, 0)];
            if (nBytes > 0 && pBytes != IntPtr.Zero)
                Marshal.Copy(pBytes, ab, 0, nBytes);
            h(iTag, iEvent, ab);
        } catch (Exception) {
            // Never into the library.
        }
    }

    static void OnDebug(IntPtr pszText) {
        try {
            Action<string> h = s_debugHandler;
            if (h != null)
                h(Native.Text(pszText));
        } catch (Exception) {
            // Never into the library.
        }
    }
}

/// <summary>
/// One connection to a directory server. Every method may be called from several
/// threads: the library serialises requests on one handle (lists on one
/// connection are also serialised here). Dispose logs off.
/// </summary>
public sealed class TavrinConnection : IDisposable {
    /// <summary>How long a list waits for its next entry before it is judged incomplete (the library's reply wait).</summary>
    public const int DefaultIdleTimeoutMs = 5000;

    // The list delegates of every open connection, reachable from here while
    // the library may call them: from the first list until the log-off.
    static readonly Dictionary<int, TavrinConnection> s_open = new Dictionary<int, TavrinConnection>();

    readonly object m_listLock = new object();   // one list at a time
    readonly object m_entryLock = new object();  // the collector below
    readonly Native.TavrinDnsEntryCallback m_dnsCallback;
    readonly Native.TavrinTextEntryCallback m_textCallback;
    readonly Native.TavrinListEndCallback m_endCallback;
    int m_tag = -1;

    // The list being collected; pUser of Tavrin_GetListEx is its number, so a
    // callback of an earlier list is told apart.
    long m_listId;
    List<TavrinDevice> m_devices;
    List<TavrinTextEntry> m_entries;
    Action<TavrinDevice> m_onDevice;
    Action<TavrinTextEntry> m_onEntry;
    Exception m_handlerFault;
    bool m_ended;
    int m_end, m_endReceived, m_endExpected;

    /// <summary>
    /// Logs on (Tavrin_LogonServer). Throws TavrinException (-1) when the log-on fails,
    /// with LogonError telling why (Tavrin_LastLogonError: TavrinResult.LogonRefused, ...).
    /// </summary>
    public TavrinConnection(string server, int port, bool allowDuplicate = false) {
        if (server == null)
            throw new ArgumentNullException(nameof(server));
        TavrinLibrary.Startup();
        m_dnsCallback = OnDnsEntry;
        m_textCallback = OnTextEntries;
        m_endCallback = OnListEnd;
        int tag = Native.Tavrin_LogonServer(server, port, (byte)(allowDuplicate ? 1 : 0));
        if (tag < 0) // the cause belongs to this thread: read it at once
            throw new TavrinException(tag, "Tavrin_LogonServer " + server + ":" + port, Native.Tavrin_LastLogonError());
        m_tag = tag;
        lock (s_open)
            s_open[tag] = this;
    }

    /// <summary>The connection's handle (-1 once disposed).</summary>
    public int Handle => m_tag;

    /// <summary>The first client text sent with counts, lists and binary queries.</summary>
    public string Client1 { get; set; } = "";
    /// <summary>The second client text.</summary>
    public string Client2 { get; set; } = "";

    /// <summary>Logs off. After it returns no callback of this connection runs.</summary>
    public void Dispose() {
        int tag = Interlocked.Exchange(ref m_tag, -1);
        if (tag < 0)
            return;
        Native.Tavrin_LogoffServer(tag);
        lock (s_open)
            s_open.Remove(tag);
    }

    internal static void ForgetAll() {
        lock (s_open) {
            foreach (TavrinConnection c in s_open.Values)
                Interlocked.Exchange(ref c.m_tag, -1);
            s_open.Clear();
        }
    }

    int Tag {
        get {
            int tag = m_tag;
            if (tag < 0)
                throw new ObjectDisposedException(nameof(TavrinConnection));
            return tag;
        }
    }

    static void Check(int result, string operation) {
        if (result != TavrinResult.Ok)
            throw new TavrinException(result, operation);
    }

    /// <summary>The number of devices (Tavrin_GetCount).</summary>
    public int Count(TavrinFraming framing) {
        int count;
        Check(Native.Tavrin_GetCount(Tag, Client1 ?? "", Client2 ?? "", out count, (int)framing), "Tavrin_GetCount");
        return count;
    }

    /// <summary>
    /// The whole device list on the binary path (Tavrin_GetListEx): the library asks
    /// the count, requests the list and reports its end: complete (the server's total
    /// in the entries wins when it changed), stalled (no entry within idleTimeoutMs),
    /// or broken off (connection lost, log-off). Then the count is asked again. An end
    /// other than complete (TavrinListIncompleteException, Result 302, 107 or -2), or a
    /// count that changed while the list was read (Changed, Result 301), raise
    /// TavrinListIncompleteException with the entries that did arrive.
    /// idleTimeoutMs other than DefaultIdleTimeoutMs is the handle's reply wait
    /// (Tavrin_SetTimeouts) while the list runs; the default wait is set again after it.
    /// onEntry, if given, sees each device on the library's receive thread. An
    /// exception it throws never reaches the library: the handler is not called
    /// again, the rest of the list is still received (so that it cannot mix with
    /// the next list on this connection), and then the exception is raised here
    /// as the InnerException of an InvalidOperationException.
    /// </summary>
    public IList<TavrinDevice> ListBinary(int idleTimeoutMs = DefaultIdleTimeoutMs, int listArg = 0,
                                          Action<TavrinDevice> onEntry = null) {
        lock (m_listLock) {
            var devices = new List<TavrinDevice>();
            long id;
            lock (m_entryLock) {
                id = Begin();
                m_devices = devices;
                m_onDevice = onEntry;
            }
            RunList(id, listArg, TavrinFraming.Binary, idleTimeoutMs, "Tavrin_GetListEx (binary)", devices);
            return devices;
        }
    }

    /// <summary>The whole device list on the text path; as ListBinary (listArg is not sent on this path).</summary>
    public IList<TavrinTextEntry> ListText(int idleTimeoutMs = DefaultIdleTimeoutMs,
                                           Action<TavrinTextEntry> onEntry = null) {
        lock (m_listLock) {
            var entries = new List<TavrinTextEntry>();
            long id;
            lock (m_entryLock) {
                id = Begin();
                m_entries = entries;
                m_onEntry = onEntry;
            }
            RunList(id, 0, TavrinFraming.Text, idleTimeoutMs, "Tavrin_GetListEx (text)", entries);
            return entries;
        }
    }

    // Opens the collector for one list; the lists of earlier calls are
    // detached, so that late entries never reach a list already returned.
    long Begin() {
        m_handlerFault = null;
        m_devices = null;
        m_entries = null;
        m_onDevice = null;
        m_onEntry = null;
        m_ended = false;
        return ++m_listId;
    }

    // Requests the list, waits for its end, raises what went wrong, and asks
    // the count again to confirm that the list did not change.
    void RunList(long id, int listArg, TavrinFraming framing, int idleTimeoutMs, string operation,
                 System.Collections.IList received) {
        int tag = Tag;
        bool ownWait = idleTimeoutMs != DefaultIdleTimeoutMs;
        if (ownWait)
            Check(Native.Tavrin_SetTimeouts(tag, idleTimeoutMs, 6000), "Tavrin_SetTimeouts");
        try {
            int r = Native.Tavrin_GetListEx(tag, Client1 ?? "", Client2 ?? "", listArg, (int)framing, m_dnsCallback,
                                            m_textCallback, m_endCallback, new IntPtr(id));
            if (r != TavrinResult.Ok)
                throw new TavrinException(r, operation);
            lock (m_entryLock) {
                // The library ends every list it accepted, exactly once.
                while (!m_ended)
                    Monitor.Wait(m_entryLock);
                if (m_handlerFault != null)
                    throw new InvalidOperationException("the list entry handler threw: " + m_handlerFault.Message,
                                                        m_handlerFault);
                if (m_end != TavrinResult.Ok)
                    throw new TavrinListIncompleteException(operation, m_endExpected, m_endReceived, received, false,
                                                            m_end);
            }
        } finally {
            if (ownWait)
                Native.Tavrin_SetTimeouts(tag, DefaultIdleTimeoutMs, 6000);
        }
        int now = Count(framing);
        if (now != received.Count)
            throw new TavrinListIncompleteException(operation, now, received.Count, received, true);
    }

    // Library threads. No exception may leave these three.
    void OnDnsEntry(IntPtr pUser, int iCount, IntPtr pEntry) {
        try {
            if (pEntry == IntPtr.Zero)
                return;
            Native.NvsDnsInfo info = (Native.NvsDnsInfo)Marshal.PtrToStructure(pEntry, typeof(Native.NvsDnsInfo));
            TavrinDevice device = TavrinDevice.From(ref info);
            Action<TavrinDevice> handler;
            List<TavrinDevice> target;
            lock (m_entryLock) {
                if (pUser.ToInt64() != m_listId || m_devices == null)
                    return;
                target = m_devices;
                handler = m_handlerFault == null ? m_onDevice : null;
            }
            if (handler != null) {
                try {
                    handler(device);
                } catch (Exception e) {
                    Fault(e);
                }
            }
            lock (m_entryLock) {
                if (m_devices == target)
                    target.Add(device);
            }
        } catch (Exception) {
            // Never into the library; the entry is lost and the count after the
            // list reports it.
        }
    }

    void OnTextEntries(IntPtr pUser, int iCount, IntPtr pEntries) {
        try {
            if (pEntries == IntPtr.Zero || iCount <= 0)
                return;
            int size = Marshal.SizeOf(typeof(Native.NvsTextEntry));
            var batch = new List<TavrinTextEntry>();
            for (int i = 0; i < iCount && i < 8; ++i) {
                var e = (Native.NvsTextEntry)Marshal.PtrToStructure(new IntPtr(pEntries.ToInt64() + i * size),
                                                                    typeof(Native.NvsTextEntry));
                batch.Add(TavrinTextEntry.From(ref e));
            }
            Action<TavrinTextEntry> handler;
            List<TavrinTextEntry> target;
            lock (m_entryLock) {
                if (pUser.ToInt64() != m_listId || m_entries == null)
                    return;
                target = m_entries;
                handler = m_handlerFault == null ? m_onEntry : null;
            }
            if (handler != null) {
                try {
                    foreach (TavrinTextEntry e in batch)
                        handler(e);
                } catch (Exception e) {
                    Fault(e);
                }
            }
            lock (m_entryLock) {
                if (m_entries == target)
                    target.AddRange(batch);
            }
        } catch (Exception) {
            // As in OnDnsEntry.
        }
    }

    void OnListEnd(IntPtr pUser, int iEnd, int iReceived, int iExpected) {
        try {
            lock (m_entryLock) {
                if (pUser.ToInt64() != m_listId)
                    return;
                m_end = iEnd;
                m_endReceived = iReceived;
                m_endExpected = iExpected;
                m_ended = true;
                Monitor.PulseAll(m_entryLock);
            }
        } catch (Exception) {
        }
    }

    // The first fault of the handler during a list; the list goes on.
    void Fault(Exception e) {
        lock (m_entryLock) {
            if (!m_ended && m_handlerFault == null)
                m_handlerFault = e;
        }
    }

    /// <summary>Binary query by identifier (Tavrin_Query, selector 5). Not found: TavrinException -103.</summary>
    public TavrinDevice QueryById(string id) {
        if (string.IsNullOrEmpty(id))
            throw new ArgumentException("an identifier is needed", nameof(id));
        var info = new Native.NvsDnsInfo { szClient1 = Client1 ?? "", szClient2 = Client2 ?? "", szId = id };
        Check(Native.Tavrin_Query(Tag, ref info, IntPtr.Zero, (int)TavrinFraming.Binary), "Tavrin_Query (binary)");
        return TavrinDevice.From(ref info);
    }

    /// <summary>Binary query by name (sent in lower case). Not found: TavrinException -103.</summary>
    public TavrinDevice QueryByName(string name) {
        if (string.IsNullOrEmpty(name))
            throw new ArgumentException("a name is needed", nameof(name));
        var info = new Native.NvsDnsInfo { szClient1 = Client1 ?? "", szClient2 = Client2 ?? "", szName = name };
        Check(Native.Tavrin_Query(Tag, ref info, IntPtr.Zero, (int)TavrinFraming.Binary), "Tavrin_Query (binary)");
        return TavrinDevice.From(ref info);
    }

    /// <summary>Text query by identifier ("GETNVSBYID"). A reply of another kind (e.g. not found): TavrinException 304.</summary>
    public TavrinTextAnswer QueryText(string id) {
        if (string.IsNullOrEmpty(id))
            throw new ArgumentException("an identifier is needed", nameof(id));
        var query = new Native.NvsTextQuery { szNvsId = id };
        Check(Native.Tavrin_Query(Tag, IntPtr.Zero, ref query, (int)TavrinFraming.Text), "Tavrin_Query (text)");
        return new TavrinTextAnswer { Item0 = query.szItem0 ?? "", Item1 = query.szItem1 ?? "", Item2 = query.iItem2 };
    }

    /// <summary>
    /// Asks the server to arrange a connection (Tavrin_ConnectNVS). The refusals are
    /// raised as TavrinException: 152 proxy invalid, 303 user invalid, 304 factory
    /// identifier invalid, 302 time-out, 301 an unknown answer.
    /// </summary>
    public TavrinConnectInfo Connect(string arg0, string arg1, string arg2, string arg3, string arg4, int arg5,
                                     string arg6) {
        var request = new Native.NvsConnectRequest {
            szArg0 = arg0 ?? "", szArg1 = arg1 ?? "", szArg2 = arg2 ?? "", szArg3 = arg3 ?? "", szArg4 = arg4 ?? "",
            iArg5 = arg5, szArg6 = arg6 ?? "",
        };
        var result = new Native.NvsConnectResult { szField5 = "" };
        Check(Native.Tavrin_ConnectNVS(Tag, ref request, ref result), "Tavrin_ConnectNVS");
        return new TavrinConnectInfo { Text = result.szField5 ?? "", Number = result.iField6 };
    }

    /// <summary>The server's version text (binary path). Not read: TavrinException 302.</summary>
    public string ServerVersion() {
        // The text is in a buffer of the calling thread's own, valid until
        // this thread calls again: copied at once.
        IntPtr p = Native.Tavrin_GetServerVersion(Tag);
        if (p == IntPtr.Zero)
            throw new TavrinException(TavrinResult.NoHandle, "Tavrin_GetServerVersion");
        string version = Native.Text(p);
        if (version.Length == 0)
            throw new TavrinException(TavrinResult.Timeout, "Tavrin_GetServerVersion: the version was not read");
        return version;
    }
}

/// <summary>The host-IP facade: one preset server for the process, queried by device name.</summary>
public static class TavrinHostIP {
    /// <summary>HostIPStartup; port 70 to 32767 (a signed 16-bit value). Throws -1 when already started.</summary>
    public static void Startup(string server, int port) {
        if (server == null)
            throw new ArgumentNullException(nameof(server));
        if (port < 0 || port > short.MaxValue)
            throw new ArgumentOutOfRangeException(nameof(port), "the facade takes ports up to 32767");
        TavrinLibrary.Startup();
        int r = Native.HostIPStartup(server, (short)port);
        if (r != TavrinResult.Ok)
            throw new TavrinException(r, "HostIPStartup");
    }

    /// <summary>
    /// The address text ("part1/part2") of the device with this name; failures as
    /// TavrinException. When the facade had no connection and its log-on failed (107),
    /// LogonError tells why.
    /// </summary>
    public static string Query(string name, string client1 = "", string client2 = "") {
        byte[] address = new byte[32];
        int r = Native.HostIPQuery(client1 ?? "", name ?? "", client2 ?? "", IntPtr.Zero, address);
        if (r == TavrinResult.ConnectionLost) {
            // The facade's log-on sets the cause (0 when it was not its log-on that failed).
            int logon = Native.Tavrin_LastLogonError();
            throw new TavrinException(r, "HostIPQuery " + name, logon > 0 ? logon : 0);
        }
        if (r != TavrinResult.Ok)
            throw new TavrinException(r, "HostIPQuery " + name);
        int n = Array.IndexOf(address, (byte)0);
        return Encoding.ASCII.GetString(address, 0, n < 0 ? address.Length : n);
    }

    /// <summary>HostIPCleanup.</summary>
    public static void Cleanup() {
        Native.HostIPCleanup();
    }
}

} // namespace Tavrin

// C# binding of the tavrin client library (tavrin.dll on Windows x64;
// elsewhere the native library of the Tavrin.Native package when the
// assembly came from the NuGet packages, otherwise libtavrin.so.3 of the
// runtime package: Native's type initializer maps "tavrin" to that file on
// Mono and on .NET 6 and later, see Native.LibraryFile).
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
using System.IO;
using System.Reflection;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

namespace Tavrin {

/// <summary>The result codes of the library (TAVRIN_* in the header).</summary>
public static class TavrinResult {
    /// <summary>Success.</summary>
    public const int Ok = 0;
    /// <summary>An argument was refused; a log-on failed (see TavrinException.LogonError).</summary>
    public const int ArgumentRefused = -1;
    /// <summary>No connection has this handle.</summary>
    public const int NoHandle = -2;
    /// <summary>Binary query: the reply carries no device.</summary>
    public const int NotFound = -103;
    /// <summary>Binary query: neither identifier nor name given.</summary>
    public const int NoDeviceKey = -1013;
    /// <summary>The connection was lost; the next request connects again.</summary>
    public const int ConnectionLost = 107;
    /// <summary>Connection request: "PROXYINVALID".</summary>
    public const int ProxyInvalid = 152;
    /// <summary>Text count: the wait failed; connection request: an answer of an unknown kind.</summary>
    public const int BadReply = 301;
    /// <summary>No (fitting) reply within the reply wait; connection request: "TIMEOUT".</summary>
    public const int Timeout = 302;
    /// <summary>Connection request: "USERINVALID".</summary>
    public const int UserInvalid = 303;
    /// <summary>Text query: not a "GETNVSBYID" reply; connection request: "FACTORYIDINVALID".</summary>
    public const int WrongReply = 304;

    // Why a log-on failed (Tavrin_LastLogonError; TavrinException.LogonError).
    /// <summary>Log-on: the server name did not resolve.</summary>
    public const int LogonUnresolved = 401;
    /// <summary>Log-on: a connection to this server is open and duplicates were not allowed.</summary>
    public const int LogonDuplicate = 402;
    /// <summary>Log-on: 1024 connections are open.</summary>
    public const int LogonTableFull = 403;
    /// <summary>Log-on: not a host address.</summary>
    public const int LogonBadAddress = 404;
    /// <summary>Log-on: the server refused the connection (nothing listens on that port).</summary>
    public const int LogonRefused = 405;
    /// <summary>Log-on: no answer within the 6 s connect check.</summary>
    public const int LogonNoAnswer = 406;
    /// <summary>Log-on: network or host unreachable.</summary>
    public const int LogonUnreachable = 407;
    /// <summary>Log-on: no socket could be made.</summary>
    public const int LogonNoSocket = 408;
    /// <summary>Log-on: cut short by a clean-up on another thread.</summary>
    public const int LogonCancelled = 409;
}

/// <summary>The framing of a request: text commands or binary directory records.</summary>
public enum TavrinFraming {
    /// <summary>Text commands (selector 0).</summary>
    Text = 0,
    /// <summary>Binary directory records (selector 5).</summary>
    Binary = 5,
}

/// <summary>The P/Invoke layer: every export and record of tavrin/tavrin.h.</summary>
public static class Native {
    /// <summary>"tavrin": tavrin.dll on Windows, libtavrin.so.3 elsewhere.</summary>
    public const string Library = "tavrin";

    /// <summary>The file that "tavrin" stands for outside Windows: the runtime package's SONAME.</summary>
    public const string UnixLibraryFile = "libtavrin.so.3";

    // Which file "tavrin" is, outside Windows, decided once before the first
    // call (the type initializer runs before any export is called):
    //  1. The native library of the Tavrin.Native package of this assembly's
    //     own version, when it can be found: beside this assembly or in its
    //     runtimes/linux-x64/native/ folder (where .NET's build and publish
    //     put it), in the runtime's native search folders (.NET's deps.json),
    //     or in a NuGet packages folder (packages/Tavrin.Native.VERSION/ of
    //     nuget install, up to four folders above this assembly, and the
    //     global ~/.nuget/packages/tavrin.native/VERSION/). It is loaded by
    //     its full path, so no other copy on the loader's path takes its place.
    //  2. Otherwise libtavrin.so.3, the runtime package's SONAME (never the
    //     libtavrin.so link of the development package, which may be of
    //     another version).
    // Mono: through its dll map (mono_dllmap_insert; a Tavrin.Net.dll.config
    // beside the assembly wins over it). .NET Core 3.0 and later: through a
    // DllImportResolver. NativeLibrary is found by reflection, so that this
    // file still builds for .NET Framework and Mono, which lack it.
    static readonly MethodInfo s_tryLoad;
    static readonly MethodInfo s_tryLoadPath;

    /// <summary>
    /// The file that "tavrin" was mapped to outside Windows: the full path of the
    /// package's native library, or "libtavrin.so.3"; null on Windows (tavrin.dll
    /// is found as it is) or when the runtime decides by itself.
    /// </summary>
    public static string LibraryFile { get; private set; }

    static Native() {
        if (Environment.OSVersion.Platform == PlatformID.Win32NT)
            return; // tavrin.dll is found as it is
        string packaged = FindPackageLibrary();
        if (Type.GetType("Mono.Runtime") != null) {
            string target = packaged ?? UnixLibraryFile;
            try {
                mono_dllmap_insert(IntPtr.Zero, Library, null, target, null);
                LibraryFile = target;
            } catch (Exception) {
                // A Mono embedded without its exports: the dllmap of Tavrin.Net.dll.config decides.
            }
            return;
        }
        Assembly core = typeof(object).Assembly;
        Type nativeLibrary = core.GetType("System.Runtime.InteropServices.NativeLibrary", false);
        Type resolverType = core.GetType("System.Runtime.InteropServices.DllImportResolver", false);
        if (nativeLibrary == null || resolverType == null)
            return;
        s_tryLoad = nativeLibrary.GetMethod("TryLoad", new[] {
            typeof(string), typeof(Assembly), typeof(DllImportSearchPath?), typeof(IntPtr).MakeByRefType() });
        s_tryLoadPath = nativeLibrary.GetMethod("TryLoad", new[] { typeof(string), typeof(IntPtr).MakeByRefType() });
        MethodInfo set = nativeLibrary.GetMethod("SetDllImportResolver", new[] { typeof(Assembly), resolverType });
        MethodInfo resolve = typeof(Native).GetMethod(nameof(Resolve), BindingFlags.NonPublic | BindingFlags.Static);
        if (s_tryLoad == null || s_tryLoadPath == null || set == null || resolve == null)
            return;
        s_packaged = packaged;
        try {
            set.Invoke(null, new object[] { typeof(Native).Assembly, Delegate.CreateDelegate(resolverType, resolve) });
            LibraryFile = packaged ?? UnixLibraryFile;
        } catch (TargetInvocationException) {
            // The host registered a resolver of its own for this assembly: it decides.
        }
    }

    static string s_packaged;

    // Mono's own export: maps a DllImport name for every assembly.
    [DllImport("__Internal", CharSet = CharSet.Ansi)]
    static extern void mono_dllmap_insert(IntPtr assembly, string dll, string func, string tdll, string tfunc);

    // "tavrin" -> the package's library by its path, or libtavrin.so.3 where it
    // loads; otherwise the runtime's own search (IntPtr.Zero).
    static IntPtr Resolve(string libraryName, Assembly assembly, DllImportSearchPath? searchPath) {
        if (libraryName != Library || s_tryLoad == null)
            return IntPtr.Zero;
        if (s_packaged != null) {
            object[] byPath = { s_packaged, IntPtr.Zero };
            if ((bool)s_tryLoadPath.Invoke(null, byPath))
                return (IntPtr)byPath[1];
        }
        object[] args = { UnixLibraryFile, assembly, searchPath, IntPtr.Zero };
        return (bool)s_tryLoad.Invoke(null, args) ? (IntPtr)args[3] : IntPtr.Zero;
    }

    // The package's libtavrin.so for this assembly's version, or null.
    static string FindPackageLibrary() {
        try {
            const string file = "libtavrin.so";
            const string rid = "linux-x64";
            var folders = new List<string>();
            string here = Path.GetDirectoryName(typeof(Native).Assembly.Location);
            if (!string.IsNullOrEmpty(here)) {
                folders.Add(here);
                folders.Add(Path.Combine(here, "runtimes", rid, "native"));
            }
            object searchDirs = AppDomain.CurrentDomain.GetData("NATIVE_DLL_SEARCH_DIRECTORIES");
            if (searchDirs is string dirs)
                foreach (string d in dirs.Split(Path.PathSeparator))
                    if (d.Length > 0)
                        folders.Add(d);
            string version = PackageVersion;
            if (version != null) {
                string package = "Tavrin.Native." + version;
                string up = here;
                for (int i = 0; i < 5 && !string.IsNullOrEmpty(up); ++i, up = Path.GetDirectoryName(up)) {
                    folders.Add(Path.Combine(up, package, "runtimes", rid, "native"));
                    folders.Add(Path.Combine(up, "packages", package, "runtimes", rid, "native"));
                }
                string home = Environment.GetEnvironmentVariable("NUGET_PACKAGES") ??
                              Path.Combine(Environment.GetFolderPath(Environment.SpecialFolder.UserProfile),
                                           Path.Combine(".nuget", "packages"));
                folders.Add(Path.Combine(home, "tavrin.native", version, "runtimes", rid, "native"));
            }
            foreach (string folder in folders) {
                string path = Path.Combine(folder, file);
                if (File.Exists(path))
                    return Path.GetFullPath(path);
            }
        } catch (Exception) {
            // No package library: the SONAME decides.
        }
        return null;
    }

    /// <summary>
    /// The version of the packages this assembly came in (its informational
    /// version, set when the NuGet package is made); null for an assembly built
    /// from the source without one.
    /// </summary>
    public static string PackageVersion {
        get {
            object[] a = typeof(Native).Assembly.GetCustomAttributes(typeof(AssemblyInformationalVersionAttribute), false);
            return a.Length > 0 ? ((AssemblyInformationalVersionAttribute)a[0]).InformationalVersion : null;
        }
    }

    /// <summary>Wire tap: bytes handed to the socket.</summary>
    public const int TAVRIN_WIRE_SENT = 1;
    /// <summary>Wire tap: a whole unit received.</summary>
    public const int TAVRIN_WIRE_RECEIVED = 2;
    /// <summary>Wire tap: bytes skipped while resynchronising.</summary>
    public const int TAVRIN_WIRE_SKIPPED = 3;

    // ---- Records: fixed-size fields at the header's offsets. Text fields
    // are ANSI and NUL-terminated; a text longer than its field minus one is
    // cut when the record is passed to the library. Reserved byte arrays may
    // stay null (they are passed as zeros). ----

    /// <summary>The device record of the binary path (516 bytes).</summary>
    [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Ansi)]
    public struct NvsDnsInfo {
        /// <summary>NvsDnsInfo.szClient1 at offset 0 (tavrin/tavrin.h).</summary>
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 32)] public string szClient1;   //   0
        /// <summary>NvsDnsInfo.szClient2 at offset 32 (tavrin/tavrin.h).</summary>
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 32)] public string szClient2;   //  32
        /// <summary>NvsDnsInfo.szAddrPart2 at offset 64 (tavrin/tavrin.h).</summary>
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 32)] public string szAddrPart2; //  64
        /// <summary>NvsDnsInfo.szName at offset 96 (tavrin/tavrin.h).</summary>
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 32)] public string szName;      //  96
        /// <summary>NvsDnsInfo.dwInfo2 at offset 128 (tavrin/tavrin.h).</summary>
        public uint dwInfo2;                                                            // 128
        /// <summary>NvsDnsInfo.szId at offset 132 (tavrin/tavrin.h).</summary>
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 64)] public string szId;        // 132
        /// <summary>NvsDnsInfo.abReserved1 at offset 196 (tavrin/tavrin.h).</summary>
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 72)] public byte[] abReserved1; // 196
        /// <summary>NvsDnsInfo.dwInfo1 at offset 268 (tavrin/tavrin.h).</summary>
        public uint dwInfo1;                                                            // 268
        /// <summary>NvsDnsInfo.dwInfo3 at offset 272 (tavrin/tavrin.h).</summary>
        public uint dwInfo3;                                                            // 272
        /// <summary>NvsDnsInfo.abReserved2 at offset 276 (tavrin/tavrin.h).</summary>
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 8)] public byte[] abReserved2;  // 276
        /// <summary>NvsDnsInfo.szAddrPart1 at offset 284 (tavrin/tavrin.h).</summary>
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 32)] public string szAddrPart1; // 284
        /// <summary>NvsDnsInfo.abReserved3 at offset 316 (tavrin/tavrin.h).</summary>
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 64)] public byte[] abReserved3; // 316
        /// <summary>NvsDnsInfo.szTime at offset 380 (tavrin/tavrin.h).</summary>
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 32)] public string szTime;      // 380
        /// <summary>NvsDnsInfo.abReserved4 at offset 412 (tavrin/tavrin.h).</summary>
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 104)] public byte[] abReserved4; // 412
    }

    /// <summary>One entry of a text list reply (204 bytes).</summary>
    [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Ansi)]
    public struct NvsTextEntry {
        /// <summary>NvsTextEntry.szItem0 at offset 0 (tavrin/tavrin.h).</summary>
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 32)] public string szItem0; //   0
        /// <summary>NvsTextEntry.szItem1 at offset 32 (tavrin/tavrin.h).</summary>
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 32)] public string szItem1; //  32
        /// <summary>NvsTextEntry.iItem2 at offset 64 (tavrin/tavrin.h).</summary>
        public int iItem2;                                                          //  64
        /// <summary>NvsTextEntry.szItem3 at offset 68 (tavrin/tavrin.h).</summary>
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 32)] public string szItem3; //  68
        /// <summary>NvsTextEntry.iItem5 at offset 100 (tavrin/tavrin.h).</summary>
        public int iItem5;                                                          // 100
        /// <summary>NvsTextEntry.iReserved at offset 104 (tavrin/tavrin.h).</summary>
        public int iReserved;                                                       // 104
        /// <summary>NvsTextEntry.szItem4 at offset 108 (tavrin/tavrin.h).</summary>
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 32)] public string szItem4; // 108
        /// <summary>NvsTextEntry.abReserved at offset 140 (tavrin/tavrin.h).</summary>
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 64)] public byte[] abReserved; // 140
    }

    /// <summary>The device record of the text path (228 bytes).</summary>
    [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Ansi)]
    public struct NvsTextQuery {
        /// <summary>NvsTextQuery.abReserved at offset 0 (tavrin/tavrin.h).</summary>
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 32)] public byte[] abReserved; //   0
        /// <summary>NvsTextQuery.szItem0 at offset 32 (tavrin/tavrin.h).</summary>
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 32)] public string szItem0;     //  32
        /// <summary>NvsTextQuery.szItem1 at offset 64 (tavrin/tavrin.h).</summary>
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 32)] public string szItem1;     //  64
        /// <summary>NvsTextQuery.iItem2 at offset 96 (tavrin/tavrin.h).</summary>
        public int iItem2;                                                              //  96
        /// <summary>NvsTextQuery.szNvsId at offset 100 (tavrin/tavrin.h).</summary>
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 128)] public string szNvsId;    // 100
    }

    /// <summary>The connection request of Tavrin_ConnectNVS (256 bytes).</summary>
    [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Ansi)]
    public struct NvsConnectRequest {
        /// <summary>NvsConnectRequest.szArg0 at offset 0 (tavrin/tavrin.h).</summary>
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 32)] public string szArg0; //   0
        /// <summary>NvsConnectRequest.szArg1 at offset 32 (tavrin/tavrin.h).</summary>
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 32)] public string szArg1; //  32
        /// <summary>NvsConnectRequest.szArg2 at offset 64 (tavrin/tavrin.h).</summary>
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 32)] public string szArg2; //  64
        /// <summary>NvsConnectRequest.szArg3 at offset 96 (tavrin/tavrin.h).</summary>
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 32)] public string szArg3; //  96
        /// <summary>NvsConnectRequest.szArg4 at offset 128 (tavrin/tavrin.h).</summary>
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 32)] public string szArg4; // 128
        /// <summary>NvsConnectRequest.iArg5 at offset 160 (tavrin/tavrin.h).</summary>
        public int iArg5;                                                          // 160
        /// <summary>NvsConnectRequest.szArg6 at offset 164 (tavrin/tavrin.h).</summary>
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 92)] public string szArg6; // 164
    }

    /// <summary>The answer of Tavrin_ConnectNVS (36 bytes).</summary>
    [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Ansi)]
    public struct NvsConnectResult {
        /// <summary>NvsConnectResult.szField5 at offset 0 (tavrin/tavrin.h).</summary>
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 32)] public string szField5; //  0
        /// <summary>NvsConnectResult.iField6 at offset 32 (tavrin/tavrin.h).</summary>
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

    /// <summary>Starts the socket library (WSAStartup on Windows). 0, or -1.</summary>
    [MethodImpl(MethodImplOptions.NoInlining)]
    public static int Tavrin_Startup() {
        return Thunks.Tavrin_Startup();
    }

    /// <summary>Logs off every connection. Always 0.</summary>
    [MethodImpl(MethodImplOptions.NoInlining)]
    public static int Tavrin_Cleanup() {
        return Thunks.Tavrin_Cleanup();
    }

    /// <summary>Logs on: the new handle (0 or above) or -1; Tavrin_LastLogonError tells why.</summary>
    [MethodImpl(MethodImplOptions.NoInlining)]
    public static int Tavrin_LogonServer(string pszServer, int iPort, byte bAllowDuplicate) {
        return Thunks.Tavrin_LogonServer(pszServer, iPort, bAllowDuplicate);
    }

    /// <summary>Closes the connection. 0, or -1 for an unknown handle.</summary>
    [MethodImpl(MethodImplOptions.NoInlining)]
    public static int Tavrin_LogoffServer(int iTag) {
        return Thunks.Tavrin_LogoffServer(iTag);
    }

    /// <summary>Accepts its arguments and returns 0.</summary>
    [MethodImpl(MethodImplOptions.NoInlining)]
    public static int HostIPUpdate(IntPtr p1, IntPtr p2, IntPtr p3, IntPtr p4) {
        return Thunks.HostIPUpdate(p1, p2, p3, p4);
    }

    /// <summary>Accepts its arguments and returns 0.</summary>
    [MethodImpl(MethodImplOptions.NoInlining)]
    public static int GetAllHostID(IntPtr p1, IntPtr p2, IntPtr p3) {
        return Thunks.GetAllHostID(p1, p2, p3);
    }

    /// <summary>Accepts its arguments and returns 0.</summary>
    [MethodImpl(MethodImplOptions.NoInlining)]
    public static int ClearAllHostID(IntPtr p1, IntPtr p2) {
        return Thunks.ClearAllHostID(p1, p2);
    }

    /// <summary>"TAVRIN-" and the version, a static text (read it with Text).</summary>
    [MethodImpl(MethodImplOptions.NoInlining)]
    public static IntPtr GetDllVersion() {
        return Thunks.GetDllVersion();
    }

    /// <summary>The same text as GetDllVersion.</summary>
    [MethodImpl(MethodImplOptions.NoInlining)]
    public static IntPtr GetNewVersion() {
        return Thunks.GetNewVersion();
    }

    /// <summary>Binary query (iProtocol 5): pDnsInfo is input and output.</summary>
    [MethodImpl(MethodImplOptions.NoInlining)]
    public static int Tavrin_Query(int iTag, ref NvsDnsInfo pDnsInfo, IntPtr pTextInfo, int iProtocol) {
        return Thunks.Tavrin_Query(iTag, ref pDnsInfo, pTextInfo, iProtocol);
    }

    /// <summary>Text query (iProtocol other than 5): pTextInfo is input and output.</summary>
    [MethodImpl(MethodImplOptions.NoInlining)]
    public static int Tavrin_Query(int iTag, IntPtr pDnsInfo, ref NvsTextQuery pTextInfo, int iProtocol) {
        return Thunks.Tavrin_Query(iTag, pDnsInfo, ref pTextInfo, iProtocol);
    }

    /// <summary>Both records as raw pointers (IntPtr.Zero for null).</summary>
    [MethodImpl(MethodImplOptions.NoInlining)]
    public static int Tavrin_Query(int iTag, IntPtr pDnsInfo, IntPtr pTextInfo, int iProtocol) {
        return Thunks.Tavrin_Query(iTag, pDnsInfo, pTextInfo, iProtocol);
    }

    /// <summary>The number of devices into piCount on 0.</summary>
    [MethodImpl(MethodImplOptions.NoInlining)]
    public static int Tavrin_GetCount(int iTag, string pszClient1, string pszClient2, out int piCount, int iProtocol) {
        return Thunks.Tavrin_GetCount(iTag, pszClient1, pszClient2, out piCount, iProtocol);
    }

    /// <summary>Requests the list; entries arrive through the callback of the chosen path on the receive thread.</summary>
    [MethodImpl(MethodImplOptions.NoInlining)]
    public static int Tavrin_GetList(int iTag, string pszClient1, string pszClient2, int iListArg, DnsListCallback pfnDnsList, NvsTextListCallback pfnTextList, int iProtocol) {
        return Thunks.Tavrin_GetList(iTag, pszClient1, pszClient2, iListArg, pfnDnsList, pfnTextList, iProtocol);
    }

    /// <summary>Asks the server to arrange a connection (text path).</summary>
    [MethodImpl(MethodImplOptions.NoInlining)]
    public static int Tavrin_ConnectNVS(int iTag, ref NvsConnectRequest pConnectRequest, ref NvsConnectResult pConnectResult) {
        return Thunks.Tavrin_ConnectNVS(iTag, ref pConnectRequest, ref pConnectResult);
    }

    /// <summary>The server's version text (a buffer of the calling thread); null for an unknown handle.</summary>
    [MethodImpl(MethodImplOptions.NoInlining)]
    public static IntPtr Tavrin_GetServerVersion(int iTag) {
        return Thunks.Tavrin_GetServerVersion(iTag);
    }

    /// <summary>Names the facade's server and logs on.</summary>
    [MethodImpl(MethodImplOptions.NoInlining)]
    public static int HostIPStartup(string pszServer, short nPort) {
        return Thunks.HostIPStartup(pszServer, nPort);
    }

    /// <summary>Logs the facade off. Always 0.</summary>
    [MethodImpl(MethodImplOptions.NoInlining)]
    public static int HostIPCleanup() {
        return Thunks.HostIPCleanup();
    }

    /// <summary>pszAddress: a buffer of exactly 32 bytes, NUL-terminated text that the result is appended to.</summary>
    [MethodImpl(MethodImplOptions.NoInlining)]
    public static int HostIPQuery(string pszClient1, string pszName, string pszClient2, IntPtr pReserved, byte[] pszAddress) {
        return Thunks.HostIPQuery(pszClient1, pszName, pszClient2, pReserved, pszAddress);
    }

    /// <summary>Sets the receiver of the debugger output (null removes it).</summary>
    [MethodImpl(MethodImplOptions.NoInlining)]
    public static void Tavrin_SetDebugOutput(TavrinDebugOutput pfnOutput) {
        Thunks.Tavrin_SetDebugOutput(pfnOutput);
    }

    /// <summary>The fixed text of a result code.</summary>
    [MethodImpl(MethodImplOptions.NoInlining)]
    public static IntPtr Tavrin_ResultText(int iResult) {
        return Thunks.Tavrin_ResultText(iResult);
    }

    /// <summary>Sets the wire tap (null removes it).</summary>
    [MethodImpl(MethodImplOptions.NoInlining)]
    public static void Tavrin_SetWireTap(TavrinWireTap pfnTap) {
        Thunks.Tavrin_SetWireTap(pfnTap);
    }

    /// <summary>Why the calling thread's last log-on failed: 0, -1 or a TavrinResult.Logon* code.</summary>
    [MethodImpl(MethodImplOptions.NoInlining)]
    public static int Tavrin_LastLogonError() {
        return Thunks.Tavrin_LastLogonError();
    }

    // Mono resolves a P/Invoke method's library when it compiles the method
    // that calls it, and may do so before the type initializer of the
    // caller's class has run. So the exports are called in three steps:
    // Native's public method (its type initializer, which maps "tavrin" to its
    // file, runs before it), a thunk compiled only when that method first
    // runs, and the P/Invoke declaration. None of them is inlined.
    static class Thunks {
        [MethodImpl(MethodImplOptions.NoInlining)]
        internal static int Tavrin_Startup() {
            return Imports.Tavrin_Startup();
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        internal static int Tavrin_Cleanup() {
            return Imports.Tavrin_Cleanup();
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        internal static int Tavrin_LogonServer(string pszServer, int iPort, byte bAllowDuplicate) {
            return Imports.Tavrin_LogonServer(pszServer, iPort, bAllowDuplicate);
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        internal static int Tavrin_LogoffServer(int iTag) {
            return Imports.Tavrin_LogoffServer(iTag);
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        internal static int HostIPUpdate(IntPtr p1, IntPtr p2, IntPtr p3, IntPtr p4) {
            return Imports.HostIPUpdate(p1, p2, p3, p4);
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        internal static int GetAllHostID(IntPtr p1, IntPtr p2, IntPtr p3) {
            return Imports.GetAllHostID(p1, p2, p3);
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        internal static int ClearAllHostID(IntPtr p1, IntPtr p2) {
            return Imports.ClearAllHostID(p1, p2);
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        internal static IntPtr GetDllVersion() {
            return Imports.GetDllVersion();
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        internal static IntPtr GetNewVersion() {
            return Imports.GetNewVersion();
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        internal static int Tavrin_Query(int iTag, ref NvsDnsInfo pDnsInfo, IntPtr pTextInfo, int iProtocol) {
            return Imports.Tavrin_Query(iTag, ref pDnsInfo, pTextInfo, iProtocol);
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        internal static int Tavrin_Query(int iTag, IntPtr pDnsInfo, ref NvsTextQuery pTextInfo, int iProtocol) {
            return Imports.Tavrin_Query(iTag, pDnsInfo, ref pTextInfo, iProtocol);
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        internal static int Tavrin_Query(int iTag, IntPtr pDnsInfo, IntPtr pTextInfo, int iProtocol) {
            return Imports.Tavrin_Query(iTag, pDnsInfo, pTextInfo, iProtocol);
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        internal static int Tavrin_GetCount(int iTag, string pszClient1, string pszClient2, out int piCount, int iProtocol) {
            return Imports.Tavrin_GetCount(iTag, pszClient1, pszClient2, out piCount, iProtocol);
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        internal static int Tavrin_GetList(int iTag, string pszClient1, string pszClient2, int iListArg, DnsListCallback pfnDnsList, NvsTextListCallback pfnTextList, int iProtocol) {
            return Imports.Tavrin_GetList(iTag, pszClient1, pszClient2, iListArg, pfnDnsList, pfnTextList, iProtocol);
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        internal static int Tavrin_ConnectNVS(int iTag, ref NvsConnectRequest pConnectRequest, ref NvsConnectResult pConnectResult) {
            return Imports.Tavrin_ConnectNVS(iTag, ref pConnectRequest, ref pConnectResult);
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        internal static IntPtr Tavrin_GetServerVersion(int iTag) {
            return Imports.Tavrin_GetServerVersion(iTag);
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        internal static int HostIPStartup(string pszServer, short nPort) {
            return Imports.HostIPStartup(pszServer, nPort);
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        internal static int HostIPCleanup() {
            return Imports.HostIPCleanup();
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        internal static int HostIPQuery(string pszClient1, string pszName, string pszClient2, IntPtr pReserved, byte[] pszAddress) {
            return Imports.HostIPQuery(pszClient1, pszName, pszClient2, pReserved, pszAddress);
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        internal static void Tavrin_SetDebugOutput(TavrinDebugOutput pfnOutput) {
            Imports.Tavrin_SetDebugOutput(pfnOutput);
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        internal static IntPtr Tavrin_ResultText(int iResult) {
            return Imports.Tavrin_ResultText(iResult);
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        internal static void Tavrin_SetWireTap(TavrinWireTap pfnTap) {
            Imports.Tavrin_SetWireTap(pfnTap);
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        internal static int Tavrin_LastLogonError() {
            return Imports.Tavrin_LastLogonError();
        }
    }

    static class Imports {
        [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
        internal static extern int Tavrin_Startup();

        [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
        internal static extern int Tavrin_Cleanup();

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, CharSet = CharSet.Ansi, BestFitMapping = false)]
        internal static extern int Tavrin_LogonServer(string pszServer, int iPort, byte bAllowDuplicate);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
        internal static extern int Tavrin_LogoffServer(int iTag);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
        internal static extern int HostIPUpdate(IntPtr p1, IntPtr p2, IntPtr p3, IntPtr p4);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
        internal static extern int GetAllHostID(IntPtr p1, IntPtr p2, IntPtr p3);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
        internal static extern int ClearAllHostID(IntPtr p1, IntPtr p2);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
        internal static extern IntPtr GetDllVersion();

        [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
        internal static extern IntPtr GetNewVersion();

        [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
        internal static extern int Tavrin_Query(int iTag, ref NvsDnsInfo pDnsInfo, IntPtr pTextInfo, int iProtocol);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
        internal static extern int Tavrin_Query(int iTag, IntPtr pDnsInfo, ref NvsTextQuery pTextInfo, int iProtocol);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
        internal static extern int Tavrin_Query(int iTag, IntPtr pDnsInfo, IntPtr pTextInfo, int iProtocol);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, CharSet = CharSet.Ansi, BestFitMapping = false)]
        internal static extern int Tavrin_GetCount(int iTag, string pszClient1, string pszClient2, out int piCount, int iProtocol);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, CharSet = CharSet.Ansi, BestFitMapping = false)]
        internal static extern int Tavrin_GetList(int iTag, string pszClient1, string pszClient2, int iListArg, DnsListCallback pfnDnsList, NvsTextListCallback pfnTextList, int iProtocol);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
        internal static extern int Tavrin_ConnectNVS(int iTag, [In] ref NvsConnectRequest pConnectRequest, ref NvsConnectResult pConnectResult);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
        internal static extern IntPtr Tavrin_GetServerVersion(int iTag);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, CharSet = CharSet.Ansi, BestFitMapping = false)]
        internal static extern int HostIPStartup(string pszServer, short nPort);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
        internal static extern int HostIPCleanup();

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, CharSet = CharSet.Ansi, BestFitMapping = false)]
        internal static extern int HostIPQuery(string pszClient1, string pszName, string pszClient2, IntPtr pReserved, [In, Out] byte[] pszAddress);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
        internal static extern void Tavrin_SetDebugOutput(TavrinDebugOutput pfnOutput);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
        internal static extern IntPtr Tavrin_ResultText(int iResult);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
        internal static extern void Tavrin_SetWireTap(TavrinWireTap pfnTap);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
        internal static extern int Tavrin_LastLogonError();
    }

    // ---- Extensions of 3.2 ----

    /// <summary>The whole list with its end (since 3.2): 0, then pfnEnd exactly once after the last entry; otherwise no callback.</summary>
    [DllImport(Library, CallingConvention = CallingConvention.Winapi, CharSet = CharSet.Ansi, BestFitMapping = false)]
    public static extern int Tavrin_GetListEx(int iTag, string pszClient1, string pszClient2, int iListArg, int iProtocol,
                                              TavrinDnsEntryCallback pfnDnsEntry, TavrinTextEntryCallback pfnTextEntry,
                                              TavrinListEndCallback pfnEnd, IntPtr pUser);

    /// <summary>The handle's reply wait and connect check, 50 to 120000 ms each (since 3.2): 0, -1 out of range, -2 no handle.</summary>
    [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
    public static extern int Tavrin_SetTimeouts(int iTag, int iReplyWaitMs, int iConnectCheckMs);

    /// <summary>The handle's connection events (since 3.2): 0, or -2 when no connection has the handle.</summary>
    [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
    public static extern int Tavrin_SetConnectionCallback(int iTag, TavrinConnectionCallback pfn, IntPtr pUser);

    /// <summary>1 connected, 0 down, -2 no such handle (since 3.2).</summary>
    [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
    public static extern int Tavrin_GetConnectionState(int iTag);

    /// <summary>Why the calling thread's last request failed (since 3.2): 501-505, 401-409, or the result itself.</summary>
    [DllImport(Library, CallingConvention = CallingConvention.Winapi)]
    public static extern int Tavrin_LastRequestError();

    /// <summary>Moves the log file (a path) or turns it off (null), since 3.2: 0, or -1 for an empty path.</summary>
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
    /// <summary>A failure of operation with this result code.</summary>
    public TavrinException(int result, string operation) : this(result, operation, null) {}

    /// <summary>A failure of operation with this result code, caused by inner.</summary>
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

    // A failed log-on: the message names the cause first, then the server and
    // port tried.
    TavrinException(int result, int logonError, string message) : base(message) {
        Result = result;
        ResultText = TavrinLibrary.ResultText(result);
        LogonError = logonError;
        LogonErrorText = logonError != 0 ? TavrinLibrary.ResultText(logonError) : "";
    }

    internal static TavrinException Logon(int result, string server, int port, int cause) {
        string why;
        if (cause == TavrinResult.ArgumentRefused && (port < 70 || port > 65535))
            why = "port " + port + " is outside 70 to 65535";
        else if (cause == TavrinResult.ArgumentRefused && server.Length == 0)
            why = "no server named";
        else
            why = TavrinLibrary.ResultText(cause);
        return new TavrinException(result, cause, why + " (" + cause + "): log-on to " + server + " port " + port + " failed");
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
    /// <summary>A list of operation: expected entries, received of them, partial the entries; changed as Changed.</summary>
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
    /// <summary>The entries that arrived.</summary>
    public int Received { get; }
    /// <summary>True when the list arrived but the count changed while it was read.</summary>
    public bool Changed { get; }
    /// <summary>The entries received (a List of TavrinDevice or TavrinTextEntry).</summary>
    public System.Collections.IList Partial { get; }
}

/// <summary>A device of the binary path (list entry or query answer).</summary>
public sealed class TavrinDevice {
    /// <summary>The device identifier.</summary>
    public string Id { get; private set; }
    /// <summary>The device name.</summary>
    public string Name { get; private set; }
    /// <summary>The address text before its first "/".</summary>
    public string AddressPart1 { get; private set; }
    /// <summary>The address text behind its first "/".</summary>
    public string AddressPart2 { get; private set; }
    /// <summary>"part1/part2", as the server sent it.</summary>
    public string Address => AddressPart1 + "/" + AddressPart2;
    /// <summary>Passed through from the server.</summary>
    public uint Info1 { get; private set; }
    /// <summary>Passed through from the server.</summary>
    public uint Info2 { get; private set; }
    /// <summary>Passed through from the server.</summary>
    public uint Info3 { get; private set; }
    /// <summary>A time text, passed through from the server.</summary>
    public string Time { get; private set; }

    /// <summary>The device in one line: identifier, name, address, the three numbers and the time.</summary>
    public override string ToString() {
        return "TavrinDevice(Id=" + Id + ", Name=" + Name + ", Address=" + Address + ", Info1=" + Info1 + ", Info2=" +
               Info2 + ", Info3=" + Info3 + ", Time=" + Time + ")";
    }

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
    /// <summary>Item 0 of the entry.</summary>
    public string Item0 { get; private set; }
    /// <summary>Item 1 of the entry.</summary>
    public string Item1 { get; private set; }
    /// <summary>Item 2 of the entry (a number).</summary>
    public int Item2 { get; private set; }
    /// <summary>Item 3 of the entry.</summary>
    public string Item3 { get; private set; }
    /// <summary>Item 4 of the entry.</summary>
    public string Item4 { get; private set; }
    /// <summary>Item 5 of the entry (a number).</summary>
    public int Item5 { get; private set; }

    /// <summary>The entry in one line, items 0 to 5.</summary>
    public override string ToString() {
        return "TavrinTextEntry(Item0=" + Item0 + ", Item1=" + Item1 + ", Item2=" + Item2 + ", Item3=" + Item3 +
               ", Item4=" + Item4 + ", Item5=" + Item5 + ")";
    }

    internal static TavrinTextEntry From(ref Native.NvsTextEntry e) {
        return new TavrinTextEntry {
            Item0 = e.szItem0 ?? "", Item1 = e.szItem1 ?? "", Item2 = e.iItem2, Item3 = e.szItem3 ?? "",
            Item4 = e.szItem4 ?? "", Item5 = e.iItem5,
        };
    }
}

/// <summary>The answer of a text query: three items.</summary>
public sealed class TavrinTextAnswer {
    /// <summary>Item 0 of the answer.</summary>
    public string Item0 { get; internal set; }
    /// <summary>Item 1 of the answer.</summary>
    public string Item1 { get; internal set; }
    /// <summary>Item 2 of the answer (a number).</summary>
    public int Item2 { get; internal set; }

    /// <summary>The answer in one line.</summary>
    public override string ToString() {
        return "TavrinTextAnswer(Item0=" + Item0 + ", Item1=" + Item1 + ", Item2=" + Item2 + ")";
    }
}

/// <summary>The answer of a connection request ("CONNECTINFO" fields 5 and 6).</summary>
public sealed class TavrinConnectInfo {
    /// <summary>Field 5 of "CONNECTINFO".</summary>
    public string Text { get; internal set; }
    /// <summary>Field 6 of "CONNECTINFO", as a number.</summary>
    public int Number { get; internal set; }

    /// <summary>The answer in one line.</summary>
    public override string ToString() {
        return "TavrinConnectInfo(Text=" + Text + ", Number=" + Number + ")";
    }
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
    /// with LogonError telling why (Tavrin_LastLogonError: TavrinResult.LogonRefused, ...);
    /// its message names the cause first, then the server and port tried, e.g.
    /// "the server refused the connection ... (405): log-on to 127.0.0.1 port 7700 failed".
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
            throw TavrinException.Logon(tag, server, port, Native.Tavrin_LastLogonError());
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

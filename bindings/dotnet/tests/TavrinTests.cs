// Tests of the C# binding against the native library and reference directory
// servers that run_tests.sh starts on 127.0.0.1:
//
//   --main PORT    the sample devices (examples/devices.csv), below 32768 so
//                  that the host-IP facade can reach it
//   --large PORT   10,000 generated devices
//   --drop PORT    the sample devices, every second request unanswered
//   --drop3 PORT   the sample devices, every third request unanswered
//   --layout FILE  the header's record sizes and field offsets (layout.c)
//
// One line per check, then "N passed, M failed"; exit code 0 only when all passed.
using System;
using System.Collections.Generic;
using System.IO;
using System.Net;
using System.Net.Sockets;
using System.Runtime.InteropServices;
using System.Threading;
using Tavrin;

static class TavrinTests {
    static int s_passed, s_failed;
    static int s_mainPort, s_largePort, s_dropPort, s_drop3Port, s_closePort;
    static string s_layoutFile;

    static void Check(bool ok, string what) {
        if (ok)
            ++s_passed;
        else
            ++s_failed;
        Console.WriteLine((ok ? "PASS " : "FAIL ") + what);
    }

    static void Equal<T>(T expected, T got, string what) {
        bool ok = EqualityComparer<T>.Default.Equals(expected, got);
        Check(ok, ok ? what : what + ": expected '" + expected + "', got '" + got + "'");
    }

    // Runs body and expects a TavrinException with this result code, whose
    // text is the library's text for it.
    static void Throws(int result, Action body, string what) {
        try {
            body();
            Check(false, what + ": no exception, expected " + result);
        } catch (TavrinException e) {
            // A failed log-on's message names its cause instead (ThrowsLogon).
            Check(e.Result == result && e.ResultText == TavrinLibrary.ResultText(result) &&
                      (e.Message.Contains(e.ResultText) || e.LogonError != 0),
                  what + " -> " + e.Result + " (" + e.ResultText + ")" + (e.Result == result ? "" : ", expected " + result));
        } catch (Exception e) {
            Check(false, what + ": " + e.GetType().Name + " " + e.Message);
        }
    }

    // Runs body and expects a TavrinException of a failed log-on: result, and
    // the cause that Tavrin_LastLogonError gave, with the library's texts.
    static void ThrowsLogon(int result, int logonError, Action body, string what) {
        try {
            body();
            Check(false, what + ": no exception, expected " + result + " with log-on cause " + logonError);
        } catch (TavrinException e) {
            string want = TavrinLibrary.ResultText(logonError);
            // The message names the cause first (the port for a port out of range).
            // (The facade's 107 names the query first, the cause after it.)
            bool named = result != TavrinResult.ArgumentRefused ? e.Message.Contains(want)
                       : logonError == TavrinResult.ArgumentRefused ? e.Message.StartsWith("port ") || e.Message.StartsWith(want)
                       : e.Message.StartsWith(want + " (" + logonError + "): ");
            Check(e.Result == result && e.LogonError == logonError && e.LogonErrorText == want && named,
                  what + " -> " + e.Result + ", log-on cause " + e.LogonError + " (" + e.LogonErrorText + ")" +
                      (e.LogonError == logonError ? "" : ", expected " + logonError));
        } catch (Exception e) {
            Check(false, what + ": " + e.GetType().Name + " " + e.Message);
        }
    }

    // A port on 127.0.0.1 where nothing listens (bound, then released), in
    // [low, high] when asked.
    static int ClosedPort(int low = 0, int high = 0) {
        var random = new Random();
        for (int attempt = 0; attempt < 50; ++attempt) {
            var listener = new TcpListener(IPAddress.Loopback, low == 0 ? 0 : random.Next(low, high + 1));
            try {
                listener.Start();
            } catch (SocketException) {
                continue;
            }
            int port = ((IPEndPoint)listener.LocalEndpoint).Port;
            listener.Stop();
            return port;
        }
        throw new InvalidOperationException("no free port");
    }

    static TavrinConnection Open(int port) {
        return new TavrinConnection("127.0.0.1", port) { Client1 = "csharp", Client2 = "tests" };
    }

    // ---- Layout: Marshal.SizeOf and Marshal.OffsetOf against the C header ----

    static void TestLayout() {
        int lines = 0;
        foreach (string line in File.ReadAllLines(s_layoutFile)) {
            string[] parts = line.Split(' ');
            if (parts.Length != 2)
                continue;
            ++lines;
            int want = int.Parse(parts[1]);
            string[] name = parts[0].Split('.');
            Type type = typeof(Native).GetNestedType(name[0]);
            if (type == null) {
                Check(false, "layout: no C# record " + name[0]);
                continue;
            }
            if (name.Length == 1)
                Equal(want, Marshal.SizeOf(type), "layout: Marshal.SizeOf(" + name[0] + ")");
            else
                Equal(want, Marshal.OffsetOf(type, name[1]).ToInt32(), "layout: offset of " + parts[0]);
        }
        Check(lines >= 40, "layout: " + lines + " sizes and offsets read from the header");
        // Every C# field is one the header has.
        foreach (Type t in new[] { typeof(Native.NvsDnsInfo), typeof(Native.NvsTextEntry), typeof(Native.NvsTextQuery),
                                   typeof(Native.NvsConnectRequest), typeof(Native.NvsConnectResult) }) {
            int fields = t.GetFields().Length;
            int inHeader = 0;
            foreach (string line in File.ReadAllLines(s_layoutFile))
                if (line.StartsWith(t.Name + "."))
                    ++inHeader;
            Equal(inHeader, fields, "layout: " + t.Name + " has the header's fields");
        }
    }

    // ---- Process-wide exports ----

    static void TestLibrary() {
        Equal("TAVRIN-3.2.0.0", TavrinLibrary.Version, "GetDllVersion");
        Equal("TAVRIN-3.2.0.0", Native.Text(Native.GetNewVersion()), "GetNewVersion");
        Check(TavrinLibrary.ResultText(TavrinResult.Timeout).Length > 0, "Tavrin_ResultText(302) has a text");
        Equal("unknown result", TavrinLibrary.ResultText(12345), "Tavrin_ResultText of an unknown code");
        Equal(0, Native.HostIPUpdate(IntPtr.Zero, IntPtr.Zero, IntPtr.Zero, IntPtr.Zero), "HostIPUpdate");
        Equal(0, Native.GetAllHostID(IntPtr.Zero, IntPtr.Zero, IntPtr.Zero), "GetAllHostID");
        Equal(0, Native.ClearAllHostID(IntPtr.Zero, IntPtr.Zero), "ClearAllHostID");
        Equal(0, Native.Tavrin_Startup(), "Tavrin_Startup");
        Equal(-1, Native.Tavrin_LogoffServer(987654), "Tavrin_LogoffServer of an unknown handle");
        Throws(TavrinResult.ArgumentRefused, () => new TavrinConnection("127.0.0.1", 1), "log-on to port 1 refused");
        Throws(TavrinResult.ArgumentRefused, () => new TavrinConnection("", s_mainPort), "log-on without a server refused");
        using (TavrinConnection first = Open(s_mainPort)) {
            Throws(TavrinResult.ArgumentRefused, () => new TavrinConnection("127.0.0.1", s_mainPort),
                   "second log-on to the same server refused without allowDuplicate");
            using (var second = new TavrinConnection("127.0.0.1", s_mainPort, true))
                Check(second.Handle != first.Handle && second.Count(TavrinFraming.Text) == 12,
                      "second log-on with allowDuplicate: a connection of its own");
        }
    }

    // ---- Why a log-on failed: TavrinException.LogonError ----

    static void TestLogonErrors() {
        int closed = ClosedPort();
        ThrowsLogon(TavrinResult.ArgumentRefused, TavrinResult.LogonRefused, () => Open(closed), "log-on: nothing listens");
        ThrowsLogon(TavrinResult.ArgumentRefused, TavrinResult.LogonUnresolved,
                    () => new TavrinConnection("no-such-host.invalid", s_mainPort), "log-on: name not resolved");
        ThrowsLogon(TavrinResult.ArgumentRefused, TavrinResult.LogonBadAddress,
                    () => new TavrinConnection("224.0.0.1", s_mainPort), "log-on: multicast is no host address");
        ThrowsLogon(TavrinResult.ArgumentRefused, TavrinResult.ArgumentRefused,
                    () => new TavrinConnection("127.0.0.1", 69), "log-on: port below 70");
        using (TavrinConnection first = Open(s_mainPort))
            ThrowsLogon(TavrinResult.ArgumentRefused, TavrinResult.LogonDuplicate, () => Open(s_mainPort),
                        "log-on: a second one to the same server");
        try {
            Open(closed);
        } catch (TavrinException e) {
            Equal(TavrinLibrary.ResultText(TavrinResult.LogonRefused) + " (405): log-on to 127.0.0.1 port " + closed + " failed",
                  e.Message, "log-on failure's message: the cause first, then the server and port tried");
        }
        try {
            Open(99999);
        } catch (TavrinException e) {
            Equal("port 99999 is outside 70 to 65535 (-1): log-on to 127.0.0.1 port 99999 failed", e.Message,
                  "log-on to port 99999: the message names the port");
        }
        // Other failures carry no log-on cause.
        using (TavrinConnection c = Open(s_mainPort)) {
            try {
                c.QueryById("no-such-device");
                Check(false, "unknown device: no exception");
            } catch (TavrinException e) {
                Check(e.LogonError == 0 && e.LogonErrorText == "", "a request's failure has LogonError 0");
            }
        }
        // The facade's own log-on: 107, with the cause.
        TavrinHostIP.Startup("127.0.0.1", ClosedPort(20000, 32000));
        try {
            ThrowsLogon(TavrinResult.ConnectionLost, TavrinResult.LogonRefused, () => TavrinHostIP.Query("Cam-East"),
                        "host-IP facade without a server: 107 and why its log-on failed");
        } finally {
            TavrinHostIP.Cleanup();
        }
    }

    // ---- Requests on both framings ----

    static void TestCount() {
        using (TavrinConnection c = Open(s_mainPort)) {
            Equal(12, c.Count(TavrinFraming.Text), "count, text");
            Equal(12, c.Count(TavrinFraming.Binary), "count, binary");
        }
    }

    static void TestLists() {
        using (TavrinConnection c = Open(s_mainPort)) {
            IList<TavrinDevice> devices = c.ListBinary();
            Equal(12, devices.Count, "list, binary: 12 entries");
            TavrinDevice d = devices[0];
            Check(d.Id == "NVS-1001" && d.Name == "Cam-East" && d.Address == "10.1.2.3/8000" && d.Info1 == 2 &&
                      d.Info2 == 1 && d.Info3 == 1 && d.Time == "2024-05-14 08:30:00",
                  "list, binary: first entry as the table holds it");
            Equal("NVS-1012", devices[11].Id, "list, binary: table order");

            IList<TavrinTextEntry> entries = c.ListText();
            Equal(12, entries.Count, "list, text: 12 entries");
            TavrinTextEntry e = entries[0];
            Check(e.Item0 == "NVS-1001" && e.Item1 == "Cam-East" && e.Item2 == 1 && e.Item3 == "10.1.2.3/8000" &&
                      e.Item4 == "IPC-B200" && e.Item5 == 1,
                  "list, text: first entry as the table holds it");
            Equal("NVS-1012", entries[11].Item0, "list, text: table order");
        }
    }

    static void TestLargeLists() {
        using (TavrinConnection c = Open(s_largePort)) {
            // Collections while the library calls back: the delegates it holds
            // must stay reachable, or the next entry calls freed code.
            int seen = 0;
            IList<TavrinDevice> devices = c.ListBinary(onEntry: dev => {
                if (++seen % 1000 == 0) {
                    GC.Collect();
                    GC.WaitForPendingFinalizers();
                }
            });
            bool inOrder = devices.Count == 10000;
            for (int i = 0; inOrder && i < devices.Count; ++i)
                inOrder = devices[i].Id == "GEN-" + i.ToString("D6");
            Check(inOrder, "list, binary: 10,000 entries, each once, in order (" + devices.Count + ")");

            IList<TavrinTextEntry> entries = c.ListText();
            inOrder = entries.Count == 10000;
            for (int i = 0; inOrder && i < entries.Count; ++i)
                inOrder = entries[i].Item0 == "GEN-" + i.ToString("D6");
            Check(inOrder, "list, text: 10,000 entries, each once, in order (" + entries.Count + ")");
        }
    }

    static void TestQueries() {
        using (TavrinConnection c = Open(s_mainPort)) {
            TavrinDevice d = c.QueryById("NVS-1001");
            Check(d.Id == "NVS-1001" && d.Name == "Cam-East" && d.AddressPart1 == "10.1.2.3" && d.AddressPart2 == "8000" &&
                      d.Info1 == 2 && d.Time == "2024-05-14 08:30:00",
                  "query by id, binary");
            Equal("NVS-1001", c.QueryByName("CAM-EAST").Id, "query by name, binary (sent in lower case)");
            TavrinTextAnswer a = c.QueryText("NVS-1001");
            Check(a.Item0 == "Cam-East" && a.Item1 == "10.1.2.3/8000" && a.Item2 == 1, "query by id, text");
            // Each record names its fields in ToString.
            Equal("TavrinDevice(Id=NVS-1001, Name=Cam-East, Address=10.1.2.3/8000, Info1=2, Info2=1, Info3=1, " +
                      "Time=2024-05-14 08:30:00)", d.ToString(), "TavrinDevice.ToString");
            Equal("TavrinTextAnswer(Item0=Cam-East, Item1=10.1.2.3/8000, Item2=1)", a.ToString(), "TavrinTextAnswer.ToString");
            Equal("TavrinTextEntry(Item0=NVS-1001, Item1=Cam-East, Item2=1, Item3=10.1.2.3/8000, Item4=IPC-B200, Item5=1)",
                  c.ListText()[0].ToString(), "TavrinTextEntry.ToString");

            Throws(TavrinResult.NotFound, () => c.QueryById("no-such-device"), "query by id, binary, not found");
            Throws(TavrinResult.NotFound, () => c.QueryByName("no-such-device"), "query by name, binary, not found");
            Throws(TavrinResult.WrongReply, () => c.QueryText("no-such-device"), "query by id, text, not found");

            // The raw layer: a record without key, a missing record.
            var empty = new Native.NvsDnsInfo();
            Equal(TavrinResult.NoDeviceKey, Native.Tavrin_Query(c.Handle, ref empty, IntPtr.Zero, 5),
                  "raw binary query without key");
            Equal(TavrinResult.ArgumentRefused, Native.Tavrin_Query(c.Handle, IntPtr.Zero, IntPtr.Zero, 0),
                  "raw text query without record");
            // Long texts are cut by the marshaller, not by the library: a 100-character
            // identifier fills szId (64 bytes) with its first 63.
            var longId = new Native.NvsDnsInfo { szId = new string('x', 100) };
            Equal(TavrinResult.NotFound, Native.Tavrin_Query(c.Handle, ref longId, IntPtr.Zero, 5),
                  "raw binary query with an over-long identifier");
        }
    }

    static void TestConnect() {
        using (TavrinConnection c = Open(s_mainPort)) {
            TavrinConnectInfo info = c.Connect("NVS-1001", "user", "", "", "", 1, "");
            Check(info.Text == "10.1.2.3:8000/live" && info.Number == 5001, "connect: CONNECTINFO");
            Equal("TavrinConnectInfo(Text=10.1.2.3:8000/live, Number=5001)", info.ToString(), "TavrinConnectInfo.ToString");
            Throws(TavrinResult.WrongReply, () => c.Connect("no-such-device", "user", "", "", "", 1, ""),
                   "connect: unknown device (FACTORYIDINVALID)");
            Throws(TavrinResult.UserInvalid, () => c.Connect("NVS-1001", "", "", "", "", 1, ""),
                   "connect: no user (USERINVALID)");
            Throws(TavrinResult.ProxyInvalid, () => c.Connect("NVS-1001", "user", "badproxy", "", "", 1, ""),
                   "connect: bad proxy (PROXYINVALID)");
            Throws(TavrinResult.Timeout, () => c.Connect("NVS-1001", "user", "", "", "", -1, ""),
                   "connect: server time-out (TIMEOUT)");
        }
    }

    static void TestVersionAndHandles() {
        int tag;
        using (TavrinConnection c = Open(s_mainPort)) {
            Check(c.ServerVersion().StartsWith("tavrin-dirserver"), "server version");
            tag = c.Handle;
        }
        int count;
        Equal(TavrinResult.NoHandle, Native.Tavrin_GetCount(tag, "a", "b", out count, 0), "old handle after Dispose: -2");
        Check(Native.Tavrin_GetServerVersion(tag) == IntPtr.Zero, "old handle after Dispose: no version");
        TavrinConnection d = Open(s_mainPort);
        d.Dispose();
        d.Dispose();
        try {
            d.Count(TavrinFraming.Text);
            Check(false, "disposed connection refuses requests");
        } catch (ObjectDisposedException) {
            Check(true, "disposed connection refuses requests");
        }
    }

    static void TestHostIP() {
        TavrinHostIP.Startup("127.0.0.1", s_mainPort);
        try {
            Equal("10.1.2.3/8000", TavrinHostIP.Query("Cam-East", "csharp", "tests"), "host-IP facade: address by name");
            Throws(TavrinResult.NotFound, () => TavrinHostIP.Query("no-such-device"), "host-IP facade: unknown name");
            Throws(TavrinResult.ArgumentRefused, () => TavrinHostIP.Startup("127.0.0.1", s_mainPort),
                   "host-IP facade: second start-up refused");
        } finally {
            TavrinHostIP.Cleanup();
        }
    }

    // ---- Callbacks: a handler that throws, lists that break off ----

    // A handler that throws part-way: the exception is raised to the caller,
    // never passed into the library; the handler is not called again; the rest
    // of the list is drained, so the next list on the same connection holds
    // exactly its own entries.
    static void TestThrowingHandler() {
        foreach (int port in new[] { s_mainPort, s_largePort }) {
            int total = port == s_mainPort ? 12 : 10000;
            using (TavrinConnection c = Open(port)) {
                int seen = 0;
                try {
                    c.ListBinary(onEntry: dev => {
                        if (++seen == 3)
                            throw new ApplicationException("handler fault");
                    });
                    Check(false, "binary list handler that throws (" + total + "): exception raised");
                } catch (InvalidOperationException e) {
                    Check(e.InnerException is ApplicationException && seen == 3,
                          "binary list handler that throws (" + total + "): raised, not called again (" + seen + " calls)");
                }
                seen = 0;
                try {
                    c.ListText(onEntry: entry => {
                        ++seen;
                        throw new ApplicationException("handler fault");
                    });
                    Check(false, "text list handler that throws (" + total + "): exception raised");
                } catch (InvalidOperationException e) {
                    Check(e.InnerException is ApplicationException && seen == 1,
                          "text list handler that throws (" + total + "): raised, not called again (" + seen + " calls)");
                }
                // The library and the connection carry on, with nothing left over.
                IList<TavrinDevice> devices = c.ListBinary();
                bool ok = devices.Count == total;
                for (int i = 0; ok && i < total; ++i)
                    ok = devices[i].Id == (total == 12 ? "NVS-" + (1001 + i) : "GEN-" + i.ToString("D6"));
                Check(ok, "after a throwing handler: binary list complete, nothing left over (" + devices.Count + ")");
                IList<TavrinTextEntry> entries = c.ListText();
                ok = entries.Count == total;
                for (int i = 0; ok && i < total; ++i)
                    ok = entries[i].Item0 == (total == 12 ? "NVS-" + (1001 + i) : "GEN-" + i.ToString("D6"));
                Check(ok, "after a throwing handler: text list complete, nothing left over (" + entries.Count + ")");
                Equal(total, c.Count(TavrinFraming.Binary), "after a throwing handler: count (" + total + ")");
            }
        }
    }

    static void TestIncompleteList() {
        // The drop server answers the count (request 1) and drops the list (2).
        using (TavrinConnection c = Open(s_dropPort)) {
            foreach (TavrinFraming framing in new[] { TavrinFraming.Text, TavrinFraming.Binary }) {
                DateTime t0 = DateTime.UtcNow;
                try {
                    if (framing == TavrinFraming.Text)
                        c.ListText(1000);
                    else
                        c.ListBinary(1000);
                    Check(false, "list without reply, " + framing + ": reported incomplete");
                } catch (TavrinListIncompleteException e) {
                    double ms = (DateTime.UtcNow - t0).TotalMilliseconds;
                    Check(e.Result == TavrinResult.Timeout && !e.Changed && e.Expected == 12 && e.Received == 0 &&
                              e.Partial.Count == 0 && ms >= 900,
                          "list without reply, " + framing + ": incomplete, 0 of 12, after the idle deadline");
                }
            }
        }
    }

    // The server closes the connection after the count: the list ends as
    // lost (107) at once, not after an idle deadline.
    static void TestListLost() {
        foreach (TavrinFraming framing in new[] { TavrinFraming.Text, TavrinFraming.Binary }) {
            using (TavrinConnection c = new TavrinConnection("127.0.0.1", s_closePort, true)) {
                DateTime t0 = DateTime.UtcNow;
                try {
                    if (framing == TavrinFraming.Text)
                        c.ListText();
                    else
                        c.ListBinary();
                    Check(false, "list on a closing server, " + framing + ": reported lost");
                } catch (TavrinListIncompleteException e) {
                    double ms = (DateTime.UtcNow - t0).TotalMilliseconds;
                    Check(e.Result == TavrinResult.ConnectionLost && !e.Changed && e.Expected == 12 && e.Received == 0 &&
                              ms < 4000,
                          "list on a closing server, " + framing + ": lost (107), 0 of 12, before the idle deadline (" +
                              e.Result + ", " + e.Received + " of " + e.Expected + ", " + (int)ms + " ms)");
                }
            }
        }
    }

    // The count is asked again after the list: the drop-every-3 server answers
    // the count (request 1) and the list (2), and drops the second count (3),
    // so a list that arrived whole still fails when its confirmation does.
    // Both framings at once, each on its own connection: each waits out the
    // library's 5000 ms.
    static void TestListConfirmed() {
        var outcomes = new string[2];
        var threads = new List<Thread>();
        TavrinFraming[] framings = { TavrinFraming.Text, TavrinFraming.Binary };
        for (int i = 0; i < 2; ++i) {
            int slot = i;
            var t = new Thread(() => {
                try {
                    // Two connections to one server: allowed as duplicates.
                    using (TavrinConnection c = new TavrinConnection("127.0.0.1", s_drop3Port, true)) {
                        if (framings[slot] == TavrinFraming.Text)
                            c.ListText(1000);
                        else
                            c.ListBinary(1000);
                    }
                    outcomes[slot] = "no exception";
                } catch (TavrinListIncompleteException e) {
                    outcomes[slot] = "incomplete: " + e.Message;
                } catch (TavrinException e) {
                    outcomes[slot] = e.Result.ToString();
                } catch (Exception e) {
                    outcomes[slot] = e.GetType().Name + ": " + e.Message;
                }
            });
            threads.Add(t);
            t.Start();
        }
        foreach (Thread t in threads)
            t.Join();
        for (int i = 0; i < 2; ++i)
            Equal(TavrinResult.Timeout.ToString(), outcomes[i],
                  "list whose second count is dropped, " + framings[i] + ": the count after it failed");
    }

    // ---- Threads ----

    static void TestThreads() {
        using (TavrinConnection c = Open(s_mainPort)) {
            string version = c.ServerVersion();
            int wrong = 0, done = 0;
            var threads = new List<Thread>();
            for (int i = 0; i < 8; ++i) {
                var t = new Thread(() => {
                    try {
                        for (int round = 0; round < 20; ++round) {
                            if (c.Count(round % 2 == 0 ? TavrinFraming.Text : TavrinFraming.Binary) != 12)
                                Interlocked.Increment(ref wrong);
                            if (c.QueryById("NVS-1002").Name != "Cam-West")
                                Interlocked.Increment(ref wrong);
                            if (c.QueryText("NVS-1003").Item0 != "lobby-01")
                                Interlocked.Increment(ref wrong);
                            if (c.ServerVersion() != version)
                                Interlocked.Increment(ref wrong);
                            Interlocked.Increment(ref done);
                        }
                    } catch (Exception) {
                        Interlocked.Increment(ref wrong);
                    }
                });
                threads.Add(t);
                t.Start();
            }
            foreach (Thread t in threads)
                t.Join();
            Check(wrong == 0 && done == 160, "8 threads on one connection: every answer its own (" + wrong + " wrong)");
        }

        // Two connections listing at once: each connection's delegates are its own.
        using (TavrinConnection small = Open(s_mainPort))
        using (TavrinConnection large = Open(s_largePort)) {
            int smallCount = -1, largeCount = -1;
            var t = new Thread(() => {
                try {
                    largeCount = large.ListBinary().Count;
                } catch (Exception) {
                }
            });
            t.Start();
            smallCount = small.ListBinary().Count;
            t.Join();
            Check(smallCount == 12 && largeCount == 10000, "two connections list at once: 12 and 10,000 entries");
        }
    }

    // ---- Wire tap and debug output ----

    static void TestWireTap() {
        var events = new List<string>();
        TavrinLibrary.SetDebugOutput(text => { });
        using (TavrinConnection c = Open(s_mainPort)) {
            TavrinLibrary.SetWireTap((tag, ev, bytes) => {
                if (tag != c.Handle)
                    return;
                lock (events)
                    events.Add(ev + ":" + bytes.Length + ":" + (bytes.Length >= 12 ? BitConverter.ToInt32(bytes, 8) : -1));
                throw new ApplicationException("a tap that throws");
            });
            Equal(12, c.Count(TavrinFraming.Binary), "count with a wire tap that throws");
            TavrinLibrary.SetWireTap(null);
            Equal(12, c.Count(TavrinFraming.Binary), "count after the tap was removed");
        }
        TavrinLibrary.SetDebugOutput(null);
        lock (events) {
            Check(events.Count == 2 && events[0] == Native.TAVRIN_WIRE_SENT + ":176:306" &&
                      events[1] == Native.TAVRIN_WIRE_RECEIVED + ":176:306",
                  "wire tap: the count record sent and its reply received (" + string.Join(", ", events.ToArray()) + ")");
        }
    }

    static void TestCleanup() {
        TavrinConnection c = Open(s_mainPort);
        int tag = c.Handle;
        TavrinLibrary.Cleanup();
        int count;
        Equal(TavrinResult.NoHandle, Native.Tavrin_GetCount(tag, "a", "b", out count, 5), "after Tavrin_Cleanup: -2");
        c.Dispose(); // harmless after the clean-up
        using (TavrinConnection again = Open(s_mainPort))
            Equal(12, again.Count(TavrinFraming.Text), "a connection after the clean-up");
    }

    static int Main(string[] args) {
        for (int i = 0; i + 1 < args.Length; i += 2) {
            switch (args[i]) {
            case "--main": s_mainPort = int.Parse(args[i + 1]); break;
            case "--large": s_largePort = int.Parse(args[i + 1]); break;
            case "--drop": s_dropPort = int.Parse(args[i + 1]); break;
            case "--drop3": s_drop3Port = int.Parse(args[i + 1]); break;
            case "--close": s_closePort = int.Parse(args[i + 1]); break;
            case "--layout": s_layoutFile = args[i + 1]; break;
            }
        }
        if (s_mainPort == 0 || s_largePort == 0 || s_dropPort == 0 || s_drop3Port == 0 || s_closePort == 0 ||
            s_layoutFile == null) {
            Console.Error.WriteLine("usage: TavrinTests --main PORT --large PORT --drop PORT --drop3 PORT --layout FILE");
            return 2;
        }
        var tests = new KeyValuePair<string, Action>[] {
            new KeyValuePair<string, Action>("layout", TestLayout),
            new KeyValuePair<string, Action>("library", TestLibrary),
            new KeyValuePair<string, Action>("log-on errors", TestLogonErrors),
            new KeyValuePair<string, Action>("count", TestCount),
            new KeyValuePair<string, Action>("lists", TestLists),
            new KeyValuePair<string, Action>("large lists", TestLargeLists),
            new KeyValuePair<string, Action>("queries", TestQueries),
            new KeyValuePair<string, Action>("connect", TestConnect),
            new KeyValuePair<string, Action>("version and handles", TestVersionAndHandles),
            new KeyValuePair<string, Action>("host-IP facade", TestHostIP),
            new KeyValuePair<string, Action>("throwing handler", TestThrowingHandler),
            new KeyValuePair<string, Action>("incomplete list", TestIncompleteList),
            new KeyValuePair<string, Action>("list lost", TestListLost),
            new KeyValuePair<string, Action>("list confirmed", TestListConfirmed),
            new KeyValuePair<string, Action>("threads", TestThreads),
            new KeyValuePair<string, Action>("wire tap", TestWireTap),
            new KeyValuePair<string, Action>("clean-up", TestCleanup),
        };
        foreach (var test in tests) {
            try {
                test.Value();
            } catch (Exception e) {
                Check(false, test.Key + ": " + e.GetType().Name + ": " + e.Message);
            }
        }
        Console.WriteLine(s_passed + " passed, " + s_failed + " failed");
        return s_failed == 0 ? 0 : 1;
    }
}

// A C# host built from the installed binding, the way a user of the packages
// builds one: counts the devices of the server on 127.0.0.1:PORT and shows
// why a log-on to a port where nothing listens failed.
//
//   mono CountHost.exe PORT
using System;
using System.Net;
using System.Net.Sockets;
using Tavrin;

static class CountHost {
    static int Main(string[] args) {
        int port = int.Parse(args[0]);
        using (var c = new TavrinConnection("127.0.0.1", port))
            Console.WriteLine("devices: " + c.Count(TavrinFraming.Binary));
        var listener = new TcpListener(IPAddress.Loopback, 0);
        listener.Start();
        int closed = ((IPEndPoint)listener.LocalEndpoint).Port;
        listener.Stop();
        try {
            new TavrinConnection("127.0.0.1", closed).Dispose();
            Console.WriteLine("log-on to a closed port succeeded");
            return 1;
        } catch (TavrinException e) {
            Console.WriteLine("log-on cause: " + e.LogonError + " (" + e.LogonErrorText + ")");
        }
        return 0;
    }
}

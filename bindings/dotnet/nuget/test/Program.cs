// A .NET host as a user of the NuGet packages writes one: it references the
// installed Tavrin.Net assembly and nothing else. It counts the reference
// server's devices on both framings, lists them, and names every libtavrin
// file mapped into the process (/proc/self/maps) and the file that the
// binding chose.
using System;
using System.IO;
using System.Linq;
using Tavrin;

static class Program {
    static int Main(string[] args) {
        string server = args[0];
        int port = int.Parse(args[1]);
        using (var connection = new TavrinConnection(server, port)) {
            Console.WriteLine("version: " + TavrinLibrary.Version);
            Console.WriteLine("devices (text): " + connection.Count(TavrinFraming.Text));
            Console.WriteLine("devices (binary): " + connection.Count(TavrinFraming.Binary));
            Console.WriteLine("first: " + connection.ListBinary()[0]);
        }
        Console.WriteLine("chosen: " + (Native.LibraryFile ?? "none"));
        foreach (string path in File.ReadAllLines("/proc/self/maps").Select(l => l.Split(' ').Last())
                     .Where(p => p.Contains("libtavrin")).Distinct())
            Console.WriteLine("loaded: " + path);
        return 0;
    }
}

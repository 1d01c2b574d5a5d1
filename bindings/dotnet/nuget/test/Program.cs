// A .NET host as a user of the NuGet packages writes one: it references the
// installed Tavrin.Net assembly and finds the native library of the installed
// Tavrin.Native. It counts the reference server's devices on both framings
// and names the library file it loaded.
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
        }
        string loaded = File.ReadAllLines("/proc/self/maps").Select(l => l.Split(' ').Last())
            .FirstOrDefault(p => p.Contains("libtavrin"));
        Console.WriteLine("loaded: " + (loaded ?? "none"));
        return 0;
    }
}

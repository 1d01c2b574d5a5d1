// What the probe sees of its connection besides the results: the units sent
// and received and the bytes skipped (through the library's wire tap), and
// the end of the receive thread (through its debugger output). It prints
// them for --wire, --wire-hex and --trace, and keeps what a failure line
// needs: whether the server closed the connection, whether it sent bytes of
// another protocol.
//
// The tap and the debugger output run on library threads; every line the
// probe writes to stderr goes through WriteStderr, under one mutex, so that
// lines never interleave.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin::cli {

struct WatchOptions {
    bool bTrace = false;   // copy the library's debugger output
    bool bWire = false;    // decoded units
    bool bWireHex = false; // decoded units with a hex dump
};

// Installs the tap and the debugger output (always: the failure lines need
// them); Uninstall removes both.
void InstallWatch(const WatchOptions& options);
void UninstallWatch();

// Forgets the units and skipped bytes seen, before a request (not that the
// server closed the connection: that stays known).
void ResetWatch();

// While set, the end of a receive thread is the probe's own doing (log-off).
void SetClosingOurselves(bool bClosing);

// What was seen since the last reset, for a failure line: "the server closed
// the connection", "the server sent 140 bytes that are not this protocol
// (starts "HTTP/1.1 400")", "no unit arrived from the server"; joined by
// "; ", empty when nothing is worth saying.
std::string WatchNotes();

// Writes the text to stderr as it is, under the lock the wire lines use.
void WriteStderr(std::string_view svText);

} // namespace tavrin::cli

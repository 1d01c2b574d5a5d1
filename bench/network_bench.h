// The directory server and the connections of the network benchmarks.
#pragma once

namespace tavrin::bench {

// Logs the library off, closes the raw client and stops the server, if the
// network benchmarks started them.
void StopNetworkPeers();

} // namespace tavrin::bench

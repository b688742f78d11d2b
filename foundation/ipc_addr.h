// IPC endpoint addresses: the endpoint only ever binds or connects to a loopback address.
#pragma once

// True when `addr` is "tcp://<host>:<port>" with host a dotted IPv4 address in 127.0.0.0/8
// or "[::1]" and port a number up to 65535 or "*". *is_ipv6 (when given) tells which.
// Names (localhost, interfaces), wildcards and every other transport are not loopback.
bool ipc_addr_is_loopback(const char* addr, bool* is_ipv6);
// True when `addr` is a loopback address (as above) with a fixed port, 1 to 65535: an address
// the program can listen on and its clients, the overlay and a second start can find. Port 0
// and "*" would bind a port chosen by the system, known to no one else.
bool ipc_addr_is_endpoint(const char* addr, bool* is_ipv6);

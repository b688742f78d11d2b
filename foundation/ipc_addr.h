// IPC endpoint addresses: the endpoint only ever binds or connects to a loopback address.
#pragma once

// True when `addr` is "tcp://<host>:<port>" with host a dotted IPv4 address in 127.0.0.0/8
// or "[::1]" and port a number up to 65535 or "*". *is_ipv6 (when given) tells which.
// Names (localhost, interfaces), wildcards and every other transport are not loopback.
bool ipc_addr_is_loopback(const char* addr, bool* is_ipv6);

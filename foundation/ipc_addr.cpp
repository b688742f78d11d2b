/*
 * Decides whether an IPC address string is a loopback TCP address by splitting it by hand into
 * scheme, host and port. The host is then parsed with inet_pton. The endpoint test reuses the
 * loopback test and adds a rule on the port.
 */
#include "foundation/ipc_addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

namespace {

// Accepts "*" or one to five decimal digits with nothing after them. The digit cap keeps strtoul
// within range before the comparison: "99999" passes the count and fails the 65535 bound.
bool port_is_valid(const char* port) {
    if (std::strcmp(port, "*") == 0) return true;
    size_t digits = std::strspn(port, "0123456789");
    if (digits == 0 || digits > 5 || port[digits] != '\0') return false;
    return std::strtoul(port, nullptr, 10) <= 65535;
}

// The text after the last ':' (the port of a well-formed address), null when there is none.
const char* port_of(const char* addr) {
    const char* colon = std::strrchr(addr, ':');
    return colon ? colon + 1 : nullptr;
}

}  // namespace

bool ipc_addr_is_loopback(const char* addr, bool* is_ipv6) {
    static const char scheme[] = "tcp://";
    if (!addr || std::strncmp(addr, scheme, sizeof scheme - 1) != 0) return false;
    const char* host = addr + sizeof scheme - 1;
    const char* host_end;
    const char* port;
    bool ipv6 = *host == '[';
    if (ipv6) {
        host++;
        host_end = std::strchr(host, ']');
        if (!host_end || host_end[1] != ':') return false;
        port = host_end + 2;
    } else {
        host_end = std::strchr(host, ':');
        if (!host_end) return false;
        port = host_end + 1;
    }
    char text[INET6_ADDRSTRLEN];
    size_t host_len = (size_t)(host_end - host);
    // The host plus its terminator must fit the INET6_ADDRSTRLEN buffer, so the copy below always
    // has room for the '\0'.
    if (host_len == 0 || host_len >= sizeof text || !port_is_valid(port)) return false;
    std::memcpy(text, host, host_len);
    text[host_len] = '\0';

    if (ipv6) {
        in6_addr a6;
        if (inet_pton(AF_INET6, text, &a6) != 1 || !IN6_IS_ADDR_LOOPBACK(&a6)) return false;
    } else {
        in_addr a4;
        if (inet_pton(AF_INET, text, &a4) != 1 || (ntohl(a4.s_addr) >> 24) != 127) return false;
    }
    if (is_ipv6) *is_ipv6 = ipv6;
    return true;
}

bool ipc_addr_is_endpoint(const char* addr, bool* is_ipv6) {
    if (!ipc_addr_is_loopback(addr, is_ipv6)) return false;
    // The last ':' also lies past "]:" for an IPv6 host, so port_of finds the same port text that
    // the loopback test validated.
    const char* port = port_of(addr);  // digits or "*": checked above
    return std::strcmp(port, "*") != 0 && std::strtoul(port, nullptr, 10) != 0;
}

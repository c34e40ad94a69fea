#pragma once

#include "logic/TcpRow.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace platform {

// What a survey asks of the table. The kernel may leave out rows the survey would drop anyway;
// the caller still applies its own exact rules to what comes back.
struct TcpTableQuery {
    bool establishedOnly = true;
    // When set, rows where neither port is one of these may be left out.
    std::optional<std::vector<std::uint16_t>> ports;
};

// The IPv4 TCP connections in kernel order: the IPv4 sockets first, then the IPv6 sockets whose
// two addresses are IPv4-mapped (a dual-stack socket's IPv4 connection), listed as IPv4 rows.
// Reads through netlink sock_diag, and falls back to /proc/net/tcp{,6} when netlink is refused.
// Returns nothing when neither can be read.
std::optional<std::vector<TcpRow>> readTcpTable(const TcpTableQuery& query);

// The two sources alone, for tests and benchmarks. Both give the same rows for the same query.
// Netlink gives nothing when the socket or a dump fails, or when the table changes during five
// dumps running; /proc gives nothing when /proc/net/tcp cannot be read.
std::optional<std::vector<TcpRow>> readTcpTableNetlink(const TcpTableQuery& query);
std::optional<std::vector<TcpRow>> readTcpTableProc(const TcpTableQuery& query);

}  // namespace platform

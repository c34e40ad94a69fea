#pragma once

#include "logic/TcpRow.h"

#include <atomic>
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

// Reads the IPv4 TCP connections in kernel order: the IPv4 sockets first, then the IPv6 sockets
// whose two addresses are IPv4-mapped (a dual-stack socket's IPv4 connection), listed as IPv4 rows.
//
// It asks netlink sock_diag for both families in one request. When the kernel answers that
// request as one it does not know, this reader asks family by family from then on; when the
// request fails any other way (but for a table that changed under every attempt), it asks family
// by family for that read only. A program holds one reader for its table source, and a test makes
// a fresh one. Reads may run on several threads.
class TcpTableReader {
public:
    // The table through netlink, or through /proc/net/tcp{,6} when netlink gives nothing. Nothing
    // when neither can be read.
    std::optional<std::vector<TcpRow>> read(const TcpTableQuery& query);

    // Netlink alone, for tests and benchmarks: nothing when the socket or a dump fails, or when
    // the table changes during five dumps running. Gives the rows readTcpTableProc() gives.
    std::optional<std::vector<TcpRow>> readNetlink(const TcpTableQuery& query);

private:
    std::atomic<bool> askPerFamily_{false};
};

// /proc/net/tcp{,6} alone, for tests and benchmarks: nothing when /proc/net/tcp cannot be read.
std::optional<std::vector<TcpRow>> readTcpTableProc(const TcpTableQuery& query);

}  // namespace platform

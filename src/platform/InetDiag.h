#pragma once

// The inet_diag side of sock_diag: the TCP table request, the parsers of its reply and the port
// filter bytecode the kernel runs on each socket.

#include "logic/TcpRow.h"
#include "platform/NetlinkDump.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace platform {

// Parses one datagram of an inet_diag dump reply of the given family (AF_INET or AF_INET6),
// appending its rows to `rows`. IPv6 rows are kept only when both addresses are IPv4-mapped,
// and then listed as IPv4. Rows in a state the TCP MIB cannot name are left out.
// Pure: no socket is touched.
DumpStatus parseInetDiagReply(std::span<const std::byte> datagram, std::uint32_t sequence,
                              int family, std::vector<TcpRow>& rows);

// Parses one datagram of the reply to a dump of both families at once (the kernel's older
// TCPDIAG_GETSOCK request, whose answer comes from one walk of the socket table instead of one
// walk per family): IPv4 rows are appended to `ipv4Rows`, IPv6 rows whose two addresses are
// IPv4-mapped to `mappedRows`, each in kernel order. Otherwise as parseInetDiagReply().
DumpStatus parseBothFamiliesReply(std::span<const std::byte> datagram, std::uint32_t sequence,
                                  std::vector<TcpRow>& ipv4Rows, std::vector<TcpRow>& mappedRows);

// Which request a table dump makes.
enum class InetDiagRequest {
    BothFamilies,  // the older TCPDIAG_GETSOCK, answered from one walk of the socket table
    PerFamily,     // SOCK_DIAG_BY_FAMILY once for AF_INET, then once for AF_INET6
};

// What dumpTcpTable() gives: the rows, or nothing with the status of the dump that failed
// (Interrupted when the table changed under every attempt).
struct TcpTableDump {
    std::optional<std::vector<TcpRow>> rows;
    DumpStatus status = DumpStatus::Done;
};

// The TCP sockets in the given states (a bit per linux/tcp_states.h state) that `bytecode`
// passes (all when it is empty), as the parsers above give them: IPv4 rows first, then the
// IPv4-mapped IPv6 ones. No rows when netlink fails, or when the table changes under each of a
// few attempts.
TcpTableDump dumpTcpTable(InetDiagRequest request, std::uint32_t states,
                          std::span<const std::byte> bytecode);

// inet_diag bytecode that passes a socket when its source or destination port is one of `ports`.
// An empty list gives bytecode that passes nothing. Repeated ports are tested once. A list too
// long for one INET_DIAG_REQ_BYTECODE attribute (about 2700 distinct ports) gives no bytecode at
// all (an empty vector): the caller then has to filter the rows itself.
std::vector<std::byte> portFilterBytecode(std::span<const std::uint16_t> ports);

}  // namespace platform

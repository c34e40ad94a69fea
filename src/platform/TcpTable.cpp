#include "platform/TcpTable.h"

#include "platform/FileAccess.h"
#include "platform/InetDiag.h"
#include "platform/ProcNetTcp.h"

#include <netinet/tcp.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace platform {

namespace {

// Bits 1 to 12 of linux/tcp_states.h. TCP_BOUND_INACTIVE (13) is left out: a bound socket that
// never listened nor connected is no connection, and /proc/net/tcp does not list it either.
constexpr std::uint32_t allConnectionStates = 0x1ffe;

bool hasWatchedPort(const TcpRow& row, const std::vector<std::uint16_t>& ports)
{
    return std::ranges::find(ports, row.localPort) != ports.end()
           || std::ranges::find(ports, row.remotePort) != ports.end();
}

void keepWatchedPorts(std::vector<TcpRow>& rows, const std::vector<std::uint16_t>& ports)
{
    std::erase_if(rows, [&](const TcpRow& row) { return !hasWatchedPort(row, ports); });
}

// The kernel writes about 150 bytes a socket into /proc/net/tcp*; this is millions of sockets,
// far beyond any real table, and keeps a runaway file from taking all memory.
constexpr std::size_t kLargestProcTable = std::size_t(1) << 30;

std::optional<std::string> readProcTable(const char* path)
{
    FileContent content = readRegularFile(path, kLargestProcTable);
    if (content.missing || content.error)
        return std::nullopt;
    return std::move(content.bytes);
}

// The kernel's answer to a request type it does not handle: EINVAL from sock_diag for a type it
// does not know, EOPNOTSUPP when the handler of the older request is not loaded.
bool isUnknownRequest(const DumpStatus& status)
{
    return status.outcome == DumpStatus::KernelError
           && (status.kernelError == EINVAL || status.kernelError == EOPNOTSUPP);
}

}  // namespace

std::optional<std::vector<TcpRow>> TcpTableReader::read(const TcpTableQuery& query)
{
    if (auto rows = readNetlink(query))
        return rows;
    return readTcpTableProc(query);
}

std::optional<std::vector<TcpRow>> TcpTableReader::readNetlink(const TcpTableQuery& query)
{
    std::vector<std::byte> bytecode;
    bool filterHere = false;
    if (query.ports) {
        bytecode = portFilterBytecode(*query.ports);
        filterHere = bytecode.empty();
    }
    const std::uint32_t states = query.establishedOnly ? 1u << TCP_ESTABLISHED : allConnectionStates;

    std::optional<std::vector<TcpRow>> rows;
    bool askPerFamily = askPerFamily_.load();
    if (!askPerFamily) {
        auto dump = dumpTcpTable(InetDiagRequest::BothFamilies, states, bytecode);
        rows = std::move(dump.rows);
        if (!rows && isUnknownRequest(dump.status))
            askPerFamily_.store(true);
        // A table that kept changing would change under the requests per family as well.
        askPerFamily = !rows && dump.status.outcome != DumpStatus::Interrupted;
    }
    if (askPerFamily)
        rows = dumpTcpTable(InetDiagRequest::PerFamily, states, bytecode).rows;
    if (rows && filterHere)
        keepWatchedPorts(*rows, *query.ports);
    return rows;
}

std::optional<std::vector<TcpRow>> readTcpTableProc(const TcpTableQuery& query)
{
    const auto ipv4Text = readProcTable("/proc/net/tcp");
    if (!ipv4Text)
        return std::nullopt;
    std::vector<TcpRow> rows;
    parseProcNetTcp(*ipv4Text, false, rows);
    // A kernel built without IPv6 has no tcp6 file, and then no dual-stack connections either.
    if (const auto ipv6Text = readProcTable("/proc/net/tcp6"))
        parseProcNetTcp(*ipv6Text, true, rows);

    if (query.establishedOnly)
        std::erase_if(rows, [](const TcpRow& row) { return row.state != TcpState::Established; });
    if (query.ports)
        keepWatchedPorts(rows, *query.ports);
    return rows;
}

}  // namespace platform

#include "platform/InetDiag.h"

#include "platform/KernelTcpFields.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace platform {

namespace {

std::optional<TcpRow> rowFromMessage(const inet_diag_msg& message)
{
    const auto state = tcpStateFromKernel(message.idiag_state);
    if (!state)
        return std::nullopt;

    Ipv4Address local;
    Ipv4Address remote;
    if (message.idiag_family == AF_INET) {
        std::memcpy(local.data(), message.id.idiag_src, local.size());
        std::memcpy(remote.data(), message.id.idiag_dst, remote.size());
    } else {
        std::array<std::uint8_t, 16> local6;
        std::array<std::uint8_t, 16> remote6;
        std::memcpy(local6.data(), message.id.idiag_src, local6.size());
        std::memcpy(remote6.data(), message.id.idiag_dst, remote6.size());
        const auto mappedLocal = ipv4FromMapped(local6);
        const auto mappedRemote = ipv4FromMapped(remote6);
        if (!mappedLocal || !mappedRemote)
            return std::nullopt;
        local = *mappedLocal;
        remote = *mappedRemote;
    }
    return TcpRow{*state, local, ntohs(message.id.idiag_sport), remote,
                  ntohs(message.id.idiag_dport)};
}

void appendOp(std::vector<std::byte>& bytecode, unsigned char code, unsigned char yes,
              unsigned short no)
{
    const inet_diag_bc_op op{code, yes, no};
    const auto* bytes = reinterpret_cast<const std::byte*>(&op);
    bytecode.insert(bytecode.end(), bytes, bytes + sizeof op);
}

// A socket's message, or nothing for a payload too short to hold one.
std::optional<inet_diag_msg> socketMessage(std::span<const std::byte> payload)
{
    if (payload.size() < sizeof(inet_diag_msg))
        return std::nullopt;
    return copyOut<inet_diag_msg>(payload);
}

// A table changing faster than it can be dumped this many times running is not worth chasing.
constexpr int dumpAttempts = 5;

template <typename FixedHeader>
std::span<const std::byte> bytesOf(const FixedHeader& header)
{
    return std::as_bytes(std::span(&header, 1));
}

// Asks for one family's TCP sockets and reads the whole reply.
DumpStatus dumpFamily(mnl_socket* socket, int family, std::uint32_t sequence, std::uint32_t states,
                      std::span<const std::byte> bytecode, std::vector<TcpRow>& rows)
{
    inet_diag_req_v2 request{};
    request.sdiag_family = static_cast<std::uint8_t>(family);
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = states;
    return runDump(socket, SOCK_DIAG_BY_FAMILY, sequence, bytesOf(request),
                   {INET_DIAG_REQ_BYTECODE, bytecode}, [&](std::span<const std::byte> datagram) {
                       return parseInetDiagReply(datagram, sequence, family, rows);
                   });
}

// Asks for the TCP sockets of both families in one request and reads the whole reply. The
// kernel answers this older request from a single walk of its socket table, where a request per
// family walks it once for each; on a table of 100,000 sockets that saves a third of the read.
DumpStatus dumpBothFamilies(mnl_socket* socket, std::uint32_t sequence, std::uint32_t states,
                            std::span<const std::byte> bytecode, std::vector<TcpRow>& rows)
{
    inet_diag_req request{};
    // The kernel ignores the family of this request and lists every family it holds.
    request.idiag_family = AF_INET;
    request.idiag_states = states;
    std::vector<TcpRow> mappedRows;
    const auto status = runDump(socket, TCPDIAG_GETSOCK, sequence, bytesOf(request),
                                {INET_DIAG_REQ_BYTECODE, bytecode},
                                [&](std::span<const std::byte> datagram) {
                                    return parseBothFamiliesReply(datagram, sequence, rows, mappedRows);
                                });
    if (status.outcome == DumpStatus::Done)
        rows.insert(rows.end(), mappedRows.begin(), mappedRows.end());
    return status;
}

}  // namespace

DumpStatus parseInetDiagReply(std::span<const std::byte> datagram, std::uint32_t sequence,
                              int family, std::vector<TcpRow>& rows)
{
    return walkDumpReply(datagram, sequence, SOCK_DIAG_BY_FAMILY, [&](std::span<const std::byte> payload) {
        const auto message = socketMessage(payload);
        if (!message || message->idiag_family != family)
            return false;
        if (const auto row = rowFromMessage(*message))
            rows.push_back(*row);
        return true;
    });
}

DumpStatus parseBothFamiliesReply(std::span<const std::byte> datagram, std::uint32_t sequence,
                                  std::vector<TcpRow>& ipv4Rows, std::vector<TcpRow>& mappedRows)
{
    return walkDumpReply(datagram, sequence, TCPDIAG_GETSOCK, [&](std::span<const std::byte> payload) {
        const auto message = socketMessage(payload);
        if (!message || (message->idiag_family != AF_INET && message->idiag_family != AF_INET6))
            return false;
        if (const auto row = rowFromMessage(*message))
            (message->idiag_family == AF_INET ? ipv4Rows : mappedRows).push_back(*row);
        return true;
    });
}

TcpTableDump dumpTcpTable(InetDiagRequest request, std::uint32_t states,
                          std::span<const std::byte> bytecode)
{
    std::uint32_t sequence = 0;
    auto status = DumpStatus{DumpStatus::Interrupted};
    for (int attempt = 0; attempt < dumpAttempts; ++attempt) {
        // A fresh socket for each attempt, so no datagram left from an interrupted dump is read.
        const NetlinkSocket socket = openNetlinkSocket(NETLINK_SOCK_DIAG);
        if (!socket)
            return {std::nullopt, DumpStatus::Error};

        std::vector<TcpRow> rows;
        if (request == InetDiagRequest::PerFamily) {
            for (const int family : {AF_INET, AF_INET6}) {
                status = dumpFamily(socket.get(), family, ++sequence, states, bytecode, rows);
                if (status.outcome != DumpStatus::Done)
                    break;
            }
        } else {
            status = dumpBothFamilies(socket.get(), ++sequence, states, bytecode, rows);
        }
        if (status.outcome == DumpStatus::Done)
            return {std::move(rows), status};
        if (status.outcome != DumpStatus::Interrupted)
            return {std::nullopt, status};
    }
    return {std::nullopt, status};
}

std::vector<std::byte> portFilterBytecode(std::span<const std::uint16_t> ports)
{
    std::vector<std::uint16_t> distinctPorts(ports.begin(), ports.end());
    // Iterator pairs rather than std::ranges: clang 14 cannot compile libstdc++ 12's
    // ranges::unique, and the fuzz build uses clang 14.
    std::sort(distinctPorts.begin(), distinctPorts.end());
    distinctPorts.erase(std::unique(distinctPorts.begin(), distinctPorts.end()), distinctPorts.end());

    constexpr unsigned char opSize = sizeof(inet_diag_bc_op);
    constexpr unsigned char comparisonSize = 2 * opSize;  // the op, then one holding the port
    constexpr unsigned char stepSize = comparisonSize + opSize;  // a comparison and its jump

    std::vector<std::byte> bytecode;
    if (distinctPorts.empty()) {
        // A socket passes only when the program ends exactly at its end; this jump lands one op
        // beyond it.
        appendOp(bytecode, INET_DIAG_BC_JMP, opSize, 2 * opSize);
        return bytecode;
    }

    // The kernel's audit lets "no" jump anywhere on the chain of "yes" steps, but "yes" must be
    // the op's own length. So each comparison falls through on a match into an unconditional
    // jump to the end (pass), and on a miss skips that jump to the next comparison; a miss on the
    // last one jumps one op beyond the end (fail).
    const std::size_t comparisons = 2 * distinctPorts.size();
    const std::size_t size = comparisons * stepSize - opSize;
    constexpr std::size_t largestAttributePayload = (0xffff - NLA_HDRLEN) & ~std::size_t{3};
    if (size > largestAttributePayload)
        return {};
    bytecode.reserve(size);
    for (std::size_t index = 0; index < comparisons; ++index) {
        const bool source = index % 2 == 0;
        appendOp(bytecode, source ? INET_DIAG_BC_S_EQ : INET_DIAG_BC_D_EQ, comparisonSize,
                 stepSize);
        appendOp(bytecode, 0, 0, distinctPorts[index / 2]);
        if (index + 1 < comparisons) {
            const auto toEnd = static_cast<unsigned short>(size - bytecode.size());
            appendOp(bytecode, INET_DIAG_BC_JMP, opSize, toEnd);
        }
    }
    return bytecode;
}

}  // namespace platform

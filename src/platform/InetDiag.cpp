#include "platform/InetDiag.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace platform {

namespace {

// The datagram comes from a byte buffer of any alignment, so every structure is copied out
// rather than cast in place.
template <typename Struct>
Struct copyOut(std::span<const std::byte> bytes)
{
    Struct value;
    std::memcpy(&value, bytes.data(), sizeof value);
    return value;
}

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

}  // namespace

namespace {

// Walks the messages of one datagram, handing each socket's message to `take`, which answers
// false for a message that does not belong in this reply.
template <typename Take>
DumpStatus parseReply(std::span<const std::byte> datagram, std::uint32_t sequence,
                      std::uint16_t messageType, Take take)
{
    if (datagram.empty())
        return DumpStatus::Error;

    // The kernel flags every message after the table changed, DONE included; like iproute2 the
    // flag is remembered and the datagram still read to its end, so a malformed one stays Error.
    bool interrupted = false;
    std::size_t offset = 0;
    while (offset < datagram.size()) {
        const auto remaining = datagram.subspan(offset);
        if (remaining.size() < sizeof(nlmsghdr))
            return DumpStatus::Error;
        const auto header = copyOut<nlmsghdr>(remaining);
        if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > remaining.size())
            return DumpStatus::Error;
        if (header.nlmsg_seq != sequence)
            return DumpStatus::Error;
        if (header.nlmsg_flags & NLM_F_DUMP_INTR)
            interrupted = true;
        const auto payload = remaining.subspan(NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);

        if (header.nlmsg_type == NLMSG_ERROR)
            return DumpStatus::Error;
        if (header.nlmsg_type == NLMSG_DONE) {
            // The kernel ends a dump with its status code; a negative one means the dump failed.
            if (payload.size() >= sizeof(int) && copyOut<int>(payload) < 0)
                return DumpStatus::Error;
            return interrupted ? DumpStatus::Interrupted : DumpStatus::Done;
        }
        if (header.nlmsg_type == messageType) {
            if (payload.size() < sizeof(inet_diag_msg) || !take(copyOut<inet_diag_msg>(payload)))
                return DumpStatus::Error;
        } else if (header.nlmsg_type != NLMSG_NOOP) {
            return DumpStatus::Error;
        }
        offset += NLMSG_ALIGN(header.nlmsg_len);
    }
    return interrupted ? DumpStatus::Interrupted : DumpStatus::More;
}

}  // namespace

DumpStatus parseInetDiagReply(std::span<const std::byte> datagram, std::uint32_t sequence,
                              int family, std::vector<TcpRow>& rows)
{
    return parseReply(datagram, sequence, SOCK_DIAG_BY_FAMILY, [&](const inet_diag_msg& message) {
        if (message.idiag_family != family)
            return false;
        if (const auto row = rowFromMessage(message))
            rows.push_back(*row);
        return true;
    });
}

DumpStatus parseBothFamiliesReply(std::span<const std::byte> datagram, std::uint32_t sequence,
                                  std::vector<TcpRow>& ipv4Rows, std::vector<TcpRow>& mappedRows)
{
    return parseReply(datagram, sequence, TCPDIAG_GETSOCK, [&](const inet_diag_msg& message) {
        if (message.idiag_family != AF_INET && message.idiag_family != AF_INET6)
            return false;
        if (const auto row = rowFromMessage(message))
            (message.idiag_family == AF_INET ? ipv4Rows : mappedRows).push_back(*row);
        return true;
    });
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

std::optional<TcpState> tcpStateFromKernel(unsigned kernelState)
{
    // The kernel's state of a request socket awaiting the handshake's last ACK; glibc lacks it.
    constexpr unsigned newSynReceived = 12;
    switch (kernelState) {
    case TCP_ESTABLISHED: return TcpState::Established;
    case TCP_SYN_SENT: return TcpState::SynSent;
    case TCP_SYN_RECV: return TcpState::SynReceived;
    case TCP_FIN_WAIT1: return TcpState::FinWait1;
    case TCP_FIN_WAIT2: return TcpState::FinWait2;
    case TCP_TIME_WAIT: return TcpState::TimeWait;
    case TCP_CLOSE: return TcpState::Closed;
    case TCP_CLOSE_WAIT: return TcpState::CloseWait;
    case TCP_LAST_ACK: return TcpState::LastAck;
    case TCP_LISTEN: return TcpState::Listen;
    case TCP_CLOSING: return TcpState::Closing;
    case newSynReceived: return TcpState::SynReceived;
    default: return std::nullopt;
    }
}

std::optional<Ipv4Address> ipv4FromMapped(const std::array<std::uint8_t, 16>& ipv6Address)
{
    constexpr std::array<std::uint8_t, 12> mappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (!std::equal(mappedPrefix.begin(), mappedPrefix.end(), ipv6Address.begin()))
        return std::nullopt;
    return Ipv4Address{ipv6Address[12], ipv6Address[13], ipv6Address[14], ipv6Address[15]};
}

}  // namespace platform

/*
 * Turns the kernel's raw state numbers and 16-byte addresses into the table's own types with two
 * stateless functions, whose empty result makes rowFromMessage() leave the socket out.
 */
#include "platform/KernelTcpFields.h"

#include <netinet/tcp.h>

#include <algorithm>

namespace platform {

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
    // Two kernel numbers give SynReceived, so the mapping cannot be reversed.
    case newSynReceived: return TcpState::SynReceived;
    default: return std::nullopt;
    }
}

std::optional<Ipv4Address> ipv4FromMapped(const std::array<std::uint8_t, 16>& ipv6Address)
{
    constexpr std::array<std::uint8_t, 12> mappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // Compares just the first 12 bytes; the wildcard :: has zeros at bytes 10 and 11, so it gives
    // nothing.
    if (!std::equal(mappedPrefix.begin(), mappedPrefix.end(), ipv6Address.begin()))
        return std::nullopt;
    // Bytes keep their network order, so no swap is needed: a tail of 127, 0, 0, 1 is 127.0.0.1.
    return Ipv4Address{ipv6Address[12], ipv6Address[13], ipv6Address[14], ipv6Address[15]};
}

}  // namespace platform

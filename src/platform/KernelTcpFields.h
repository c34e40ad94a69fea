#pragma once

// How the kernel writes a TCP socket's state and addresses, read alike by both sources of the
// table (the inet_diag dump and /proc/net/tcp*).

#include "logic/TcpRow.h"

#include <array>
#include <cstdint>
#include <optional>

namespace platform {

// The TCP MIB state for a state number of linux/tcp_states.h; nothing for a number it lacks.
std::optional<TcpState> tcpStateFromKernel(unsigned kernelState);

// The IPv4 address inside ::ffff:a.b.c.d, or nothing for any other IPv6 address.
std::optional<Ipv4Address> ipv4FromMapped(const std::array<std::uint8_t, 16>& ipv6Address);

}  // namespace platform

#pragma once

#include <array>
#include <cstdint>
#include <string>

// One row of the machine's IPv4 TCP table, as the survey sees it.
using Ipv4Address = std::array<std::uint8_t, 4>;  // network order: 127.0.0.1 is {127, 0, 0, 1}

// Connection states numbered as the TCP MIB numbers them (RFC 4022).
enum class TcpState : std::uint8_t {
    Closed = 1,
    Listen = 2,
    SynSent = 3,
    SynReceived = 4,
    Established = 5,
    FinWait1 = 6,
    FinWait2 = 7,
    CloseWait = 8,
    LastAck = 9,
    Closing = 10,
    TimeWait = 11,
    DeleteTcb = 12,
};

struct TcpRow {
    TcpState state;
    Ipv4Address localAddress;
    std::uint16_t localPort;  // host order
    Ipv4Address remoteAddress;
    std::uint16_t remotePort;  // host order

    friend bool operator==(const TcpRow&, const TcpRow&) = default;
};

// "%d.%d.%d.%d" of the four bytes in network order; at most 15 characters.
std::string dottedQuad(const Ipv4Address& address);

// "80" for 80: decimal without leading zeros, the only text a port is ever looked up by.
std::string portText(std::uint16_t port);

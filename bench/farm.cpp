// One process of the connection farm: holds both ends of a share of established loopback
// connections until it is stopped.
//
//   bench_farm <first-index> <count> <first-port> <ports> [<clients>]
//
// Listens on 127.0.0.1 ports first-port .. first-port + ports - 1 and opens `count` connections,
// numbered first-index onwards, each from one of `clients` client addresses (8 unless given)
// counted from 127.0.0.2 upwards (127.0.0.2 .. 127.0.0.9, or on to 127.0.7.209 for 2,000) to one of
// those ports: connection i from client i mod clients. Connection i comes from client port
// 2000 + i, so no two rows of the table share the remote address and both ports, even across farm
// processes. A client's eighth, sixteenth, ... connection is made from a dual-stack socket to
// ::ffff:127.0.0.1, so its client end sits in the kernel's IPv6 table with IPv4-mapped addresses. Writes "ready <count>\n"
// to stdout once every connection has been accepted, then waits to be killed. Every socket
// lingers 0 seconds, so however the process ends its connections go with a reset and leave no
// TIME_WAIT behind.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what, long index = -1)
{
    if (index >= 0)
        std::fprintf(stderr, "bench_farm: %s (connection %ld): %s\n", what, index, std::strerror(errno));
    else
        std::fprintf(stderr, "bench_farm: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

long number(const char* text)
{
    long value = 0;
    const std::string_view view(text);
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (error != std::errc{} || end != view.data() + view.size() || value < 0) {
        std::fprintf(stderr, "bench_farm: not a number: %s\n", text);
        std::exit(2);
    }
    return value;
}

void lingerZero(int socket)
{
    const linger noLinger{1, 0};
    if (setsockopt(socket, SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger) != 0)
        fail("SO_LINGER");
}

constexpr std::uint32_t server = 0x7f000001;       // 127.0.0.1, host order
constexpr std::uint32_t firstClient = 0x7f000002;  // 127.0.0.2

sockaddr_in ipv4(std::uint32_t host, std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(host);
    return address;
}

sockaddr_in6 mapped(std::uint32_t host, std::uint16_t port)
{
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    const std::uint32_t network = htonl(host);
    address.sin6_addr.s6_addr[10] = 0xff;
    address.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&address.sin6_addr.s6_addr[12], &network, sizeof network);
    return address;
}

constexpr long firstClientPort = 2000;

// Spreads connections over the ports independently of the client address and the family, which
// both follow the connection's number.
long portSlot(long index, long ports)
{
    return long((std::uint64_t(index) * 2654435761u >> 7) % std::uint64_t(ports));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: bench_farm <first-index> <count> <first-port> <ports> [<clients>]\n");
        return 2;
    }
    const long first = number(argv[1]);
    const long count = number(argv[2]);
    const long firstPort = number(argv[3]);
    const long ports = number(argv[4]);
    const long clients = argc == 6 ? number(argv[5]) : 8;
    const long lastClientPort = firstClientPort + first + count - 1;
    if (clients < 1 || clients > 0xffffff - 2) {
        std::fprintf(stderr, "bench_farm: client count out of bounds\n");
        return 2;
    }
    if (ports < 1 || firstPort < 1 || firstPort + ports > firstClientPort || lastClientPort > 65535) {
        std::fprintf(stderr, "bench_farm: port range out of bounds\n");
        return 2;
    }
    // Whoever started the farm may die without stopping it; the farm goes with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1)
        return 1;

    std::vector<int> listeners;
    for (long p = 0; p < ports; ++p) {
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener < 0)
            fail("socket");
        const sockaddr_in address = ipv4(server, std::uint16_t(firstPort + p));
        if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            fail("bind listener", firstPort + p);
        if (listen(listener, 64) != 0)
            fail("listen");
        listeners.push_back(listener);
    }

    // Both ends stay open for the life of the process; nothing is ever sent.
    std::vector<int> ends;
    ends.reserve(std::size_t(count) * 2);
    for (long index = first; index < first + count; ++index) {
        const long slot = portSlot(index, ports);
        const auto port = std::uint16_t(firstPort + slot);
        const auto client = firstClient + std::uint32_t(index % clients);
        const auto clientPort = std::uint16_t(firstClientPort + index);
        const bool overIpv6 = index / clients % 8 == 7;

        const int end = socket(overIpv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (end < 0)
            fail("socket", index);
        lingerZero(end);
        int result;
        if (overIpv6) {
            const int no = 0;
            setsockopt(end, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
            const sockaddr_in6 from = mapped(client, clientPort);
            const sockaddr_in6 to = mapped(server, port);
            if (bind(end, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0)
                fail("bind", index);
            result = connect(end, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        } else {
            const sockaddr_in from = ipv4(client, clientPort);
            const sockaddr_in to = ipv4(server, port);
            if (bind(end, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0)
                fail("bind", index);
            result = connect(end, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
        if (result != 0)
            fail("connect", index);
        // On loopback the handshake is over when connect() returns, so this accept never waits.
        const int accepted = accept4(listeners[std::size_t(slot)], nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0)
            fail("accept", index);
        lingerZero(accepted);
        ends.push_back(end);
        ends.push_back(accepted);
    }

    std::printf("ready %ld\n", count);
    if (std::fflush(stdout) != 0)
        return 1;
    for (;;)
        pause();
}

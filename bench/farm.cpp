// corvatch-farm: holds a given number of established loopback TCP connections open, so a survey
// can be timed against a kernel table of a known size.
//
//   corvatch-farm <connections> <listening ports>
//
// Each connection is two rows of the table, one per end. Clients come from 127.0.0.2 to
// 127.0.0.9 in turn, every 8th over a dual-stack IPv6 socket to ::ffff:127.0.0.1; servers listen
// on 127.0.0.1. When every connection is up the farm prints one line, "ready <port>,<port>,...",
// and holds them until its standard input closes or it gets SIGTERM; then the connections are
// reset (no TIME_WAIT is left behind) and it exits 0. It exits 1 when a connection fails.
//
// A process may hold 20,000 descriptors at most, so the connections are spread over worker
// processes holding both ends of up to 8,000 each. Workers are started one after the other: a
// worker accepts right after each connect, and with nobody else connecting at that moment the
// accepted socket is its own connection's other end.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int connectionsPerWorker = 8000;
constexpr int clientAddresses = 8;  // 127.0.0.2 .. 127.0.0.9
constexpr int mappedEvery = 8;

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "corvatch-farm: %s: %s\n", what, std::strerror(errno));
    _exit(1);
}

// Closing then sends a reset: neither end lingers in TIME_WAIT into the next measurement.
void resetOnClose(int socket)
{
    const linger abortive{1, 0};
    setsockopt(socket, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

int listener()
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (socket < 0 || bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || listen(socket, 64) != 0)
        fail("listen");
    return socket;
}

std::uint16_t portOf(int socket)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// The client end of connection `index`, connected to `port` on 127.0.0.1.
int connectClient(int index, std::uint16_t port)
{
    const std::uint8_t sourceHost = std::uint8_t(2 + index % clientAddresses);
    const bool mapped = index % mappedEvery == mappedEvery - 1;
    const int socket = ::socket(mapped ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        fail("socket");
    // The port is picked at connect time, so it need only be unique per address pair and a few
    // source addresses hold far more connections than one ephemeral range.
    const int on = 1;
    setsockopt(socket, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    int result;
    if (mapped) {
        const int off = 0;
        setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 source{};
        source.sin6_family = AF_INET6;
        inet_pton(AF_INET6, ("::ffff:127.0.0." + std::to_string(sourceHost)).c_str(), &source.sin6_addr);
        if (bind(socket, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0)
            fail("bind ipv6");
        sockaddr_in6 server{};
        server.sin6_family = AF_INET6;
        server.sin6_port = htons(port);
        inet_pton(AF_INET6, "::ffff:127.0.0.1", &server.sin6_addr);
        result = connect(socket, reinterpret_cast<sockaddr*>(&server), sizeof server);
    } else {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl(0x7f000000u | sourceHost);
        if (bind(socket, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0)
            fail("bind");
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        result = connect(socket, reinterpret_cast<sockaddr*>(&server), sizeof server);
    }
    if (result != 0)
        fail("connect");
    resetOnClose(socket);
    return socket;
}

// A worker: opens connections [first, first + count), reports on `ready`, then holds them until
// it is killed. Its descriptors close with it, each sending its reset.
[[noreturn]] void runWorker(int first, int count, const std::vector<int>& listeners,
                            const std::vector<std::uint16_t>& ports, int ready, pid_t farm)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != farm)
        _exit(1);
    std::vector<int> held;
    held.reserve(std::size_t(2 * count));
    for (int index = first; index < first + count; ++index) {
        const std::size_t which = std::size_t(index) % ports.size();
        held.push_back(connectClient(index, ports[which]));
        const int server = accept4(listeners[which], nullptr, nullptr, SOCK_CLOEXEC);
        if (server < 0)
            fail("accept");
        resetOnClose(server);
        held.push_back(server);
    }
    const char byte = 1;
    if (write(ready, &byte, 1) != 1)
        _exit(1);
    close(ready);
    for (;;)
        pause();
}

std::vector<pid_t> workers;

void stopWorkers()
{
    for (const pid_t worker : workers)
        kill(worker, SIGKILL);
    for (const pid_t worker : workers)
        waitpid(worker, nullptr, 0);
    workers.clear();
}

volatile sig_atomic_t stopRequested = 0;

void onStop(int)
{
    stopRequested = 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || std::atoi(argv[1]) < 0 || std::atoi(argv[2]) < 1) {
        std::fprintf(stderr, "usage: corvatch-farm <connections> <listening ports>\n");
        return 2;
    }
    // The farm goes with whoever started it, and its workers go with the farm.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    struct sigaction action {};
    action.sa_handler = onStop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    const int connections = std::atoi(argv[1]);
    const int portCount = std::atoi(argv[2]);
    std::vector<int> listeners;
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < portCount; ++i) {
        listeners.push_back(listener());
        ports.push_back(portOf(listeners.back()));
    }

    const pid_t farm = getpid();
    for (int first = 0; first < connections && !stopRequested; first += connectionsPerWorker) {
        int pipeEnds[2];
        if (pipe2(pipeEnds, O_CLOEXEC) != 0)
            fail("pipe");
        const pid_t worker = fork();
        if (worker < 0) {
            stopWorkers();
            fail("fork");
        }
        if (worker == 0) {
            close(pipeEnds[0]);
            runWorker(first, std::min(connectionsPerWorker, connections - first), listeners, ports,
                      pipeEnds[1], farm);
        }
        workers.push_back(worker);
        close(pipeEnds[1]);
        char byte = 0;
        ssize_t got;
        do
            got = read(pipeEnds[0], &byte, 1);
        while (got < 0 && errno == EINTR && !stopRequested);
        close(pipeEnds[0]);
        if (got != 1) {
            // The worker died before it was ready; it said why on stderr.
            stopWorkers();
            return 1;
        }
    }
    if (stopRequested) {
        stopWorkers();
        return 0;
    }

    std::string line = "ready ";
    for (std::size_t i = 0; i < ports.size(); ++i)
        line += (i ? "," : "") + std::to_string(ports[i]);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);

    // Hold until stdin closes or SIGTERM comes.
    pollfd input{STDIN_FILENO, POLLIN, 0};
    while (!stopRequested) {
        const int ready = poll(&input, 1, -1);
        if (ready > 0) {
            char sink[256];
            if (read(STDIN_FILENO, sink, sizeof sink) <= 0)
                break;
        }
    }
    stopWorkers();
    return 0;
}

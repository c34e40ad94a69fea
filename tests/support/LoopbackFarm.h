#pragma once

// Real TCP connections on loopback: one listener and any number of clients connected to it, each
// client bound to the 127.0.0.0/8 address the test chooses.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

class LoopbackFarm {
public:
    LoopbackFarm()
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(INADDR_LOOPBACK, 0);
        socklen_t length = sizeof address;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0
            || listen(listener_, 512) != 0
            || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("loopback listener");
        port_ = ntohs(address.sin_port);
    }
    ~LoopbackFarm()
    {
        while (!connections_.empty())
            closeOldest();
        close(listener_);
    }
    LoopbackFarm(const LoopbackFarm&) = delete;
    LoopbackFarm& operator=(const LoopbackFarm&) = delete;

    std::uint16_t port() const { return port_; }
    std::size_t size() const { return connections_.size(); }

    // Connects a client from `from` (host order, e.g. 0x7f000009 for 127.0.0.9) and accepts it.
    // Each client of the farm has a port of its own, whatever its address: the kernel would hand
    // clients on different addresses the same port, and rows that differ only in their local
    // address are one connection to the program.
    void open(std::uint32_t from = INADDR_LOOPBACK)
    {
        const int client = boundClient(from);
        sockaddr_in server = loopback(INADDR_LOOPBACK, port_);
        if (connect(client, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
            close(client);
            throw std::runtime_error("loopback client");
        }
        const int accepted = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) {
            close(client);
            throw std::runtime_error("loopback accept");
        }
        connections_.push_back({client, accepted, clientPort(client)});
    }

    // Closes both ends of the oldest connection with a reset, so no TIME_WAIT row stays behind.
    void closeOldest()
    {
        const Connection oldest = connections_.front();
        connections_.erase(connections_.begin());
        const linger abort{1, 0};
        setsockopt(oldest.client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close(oldest.client);
        close(oldest.accepted);
    }

private:
    // A socket bound to `from` on a port no other client of the farm has. Sockets that drew a
    // taken port stay bound until one draws a free port, so the kernel cannot offer it again.
    int boundClient(std::uint32_t from) const
    {
        std::vector<int> drawnTaken;
        int client = -1;
        for (;;) {
            client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in local = loopback(from, 0);
            if (client < 0 || bind(client, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                if (client >= 0)
                    close(client);
                client = -1;
                break;
            }
            const std::uint16_t drawn = clientPort(client);
            const bool taken = drawn == port_
                || std::any_of(connections_.begin(), connections_.end(),
                               [drawn](const Connection& c) { return c.clientPort == drawn; });
            if (!taken)
                break;
            drawnTaken.push_back(client);
        }
        for (const int spare : drawnTaken)
            close(spare);
        if (client < 0)
            throw std::runtime_error("loopback client");
        return client;
    }

    static std::uint16_t clientPort(int client)
    {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (getsockname(client, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return 0;
        return ntohs(address.sin_port);
    }

    static sockaddr_in loopback(std::uint32_t address, std::uint16_t port)
    {
        sockaddr_in result{};
        result.sin_family = AF_INET;
        result.sin_addr.s_addr = htonl(address);
        result.sin_port = htons(port);
        return result;
    }

    struct Connection {
        int client;
        int accepted;
        std::uint16_t clientPort;
    };
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::vector<Connection> connections_;
};

#pragma once

// Real TCP connections on loopback: one listener and any number of clients connected to it, each
// client bound to the 127.0.0.0/8 address the test chooses.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
    void open(std::uint32_t from = INADDR_LOOPBACK)
    {
        const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local = loopback(from, 0);
        sockaddr_in server = loopback(INADDR_LOOPBACK, port_);
        if (client < 0 || bind(client, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0
            || connect(client, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
            throw std::runtime_error("loopback client");
        const int accepted = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0)
            throw std::runtime_error("loopback accept");
        connections_.push_back({client, accepted});
    }

    // Closes both ends of the oldest connection with a reset, so no TIME_WAIT row stays behind.
    void closeOldest()
    {
        const auto [client, accepted] = connections_.front();
        connections_.erase(connections_.begin());
        const linger abort{1, 0};
        setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close(client);
        close(accepted);
    }

private:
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
    };
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::vector<Connection> connections_;
};

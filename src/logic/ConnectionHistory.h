#pragma once

#include "logic/TcpRow.h"

#include <cstdint>
#include <string>
#include <tuple>
#include <unordered_map>

// What identifies a listed connection: remote address, local port and remote port. The local
// address is left out on purpose, so rows that differ only there are one connection.
struct ConnectionKey {
    Ipv4Address remoteAddress;
    std::uint16_t localPort;
    std::uint16_t remotePort;

    // "192.0.2.7:80:623": remote address, local port, remote port.
    std::string text() const;

    // Comparing the fields tells keys apart exactly as their texts would be: two keys are equal
    // exactly when their texts are equal byte for byte.
    friend bool operator==(const ConnectionKey&, const ConnectionKey&) = default;
    friend bool operator<(const ConnectionKey& a, const ConnectionKey& b)
    {
        return std::tie(a.remoteAddress, a.localPort, a.remotePort)
            < std::tie(b.remoteAddress, b.localPort, b.remotePort);
    }
};

// Every connection listed in this run with its host text: the resolved name, or the dotted quad
// where the lookup failed. Entries are only ever added. Used by the survey worker alone.
class ConnectionHistory {
public:
    // The entry's text stays where it is for the life of the history, whatever is added later.
    const std::string* find(const ConnectionKey& key) const;
    void insert(const ConnectionKey& key, std::string hostText);
    std::size_t size() const { return entries_.size(); }

private:
    // A key fills 64 bits exactly; a survey of 100,000 known connections looks each one up, and a
    // hash finds it in about one memory access where a tree walk takes seventeen.
    struct KeyHash {
        std::size_t operator()(const ConnectionKey& key) const;
    };
    std::unordered_map<ConnectionKey, std::string, KeyHash> entries_;
};

// "%d.%d.%d.%d" of the four bytes in network order; at most 15 characters.
std::string dottedQuad(const Ipv4Address& address);

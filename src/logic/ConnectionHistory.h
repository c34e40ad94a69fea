#pragma once

#include "logic/TcpRow.h"

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <string>
#include <unordered_set>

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
};

// Every connection listed in this run with its host text: the resolved name, or the dotted quad
// where the lookup failed. Entries are only ever added. Used by the survey worker alone.
class ConnectionHistory {
public:
    // The entry's text stays where it is for the life of the history, whatever is added later, and
    // entries with equal texts share one: their texts are equal exactly when the pointers are.
    const std::string* find(const ConnectionKey& key) const;
    void insert(const ConnectionKey& key, std::string hostText);
    std::size_t size() const { return entries_.size(); }

private:
    // A key fills 64 bits exactly. A survey of 100,000 known connections looks each one up: an
    // open-addressing table of key and text pointer finds it in about one memory access, where a
    // table of linked nodes takes three.
    struct KeyHash {
        std::size_t operator()(const ConnectionKey& key) const;
    };
    absl::flat_hash_map<ConnectionKey, const std::string*, KeyHash> entries_;
    // Each host text once, however many connections come from the host; a node set never moves
    // its texts.
    std::unordered_set<std::string> hostTexts_;
};

#pragma once

#include "support/Processes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// Established loopback connections spread over farm processes (bench_farm). Each process holds
// both ends of its share, so a connection costs it two of its 20,000 open files.
class Farm {
public:
    static constexpr long connectionsPerProcess = 8000;
    static constexpr int portsPerProcess = 8;
    static constexpr int firstPort = 1100;

    // `rows` is twice the connections; they come from `clients` client addresses, counted from
    // 127.0.0.2 up. Connection i (from `firstConnection` on) comes from client i mod `clients`, to
    // listening ports from `listenFrom` on: a second farm with other connection numbers and ports
    // adds connections from the first one's clients.
    Farm(const std::string& program, long rows, long clients = 8, long firstConnection = 0, int listenFrom = firstPort);
    ~Farm() { down(); }
    Farm(const Farm&) = delete;
    Farm& operator=(const Farm&) = delete;

    // Every farm socket lingers 0 s, so a killed process resets its connections at once.
    void down();

    // Three listening ports spread over the farm, for the configured-ports survey.
    std::vector<std::uint16_t> watchedPorts() const;

private:
    std::vector<Child> children_;
    int ports_ = 0;
};

}  // namespace bench

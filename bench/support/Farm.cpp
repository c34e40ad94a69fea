/*
 * Spreads a number of connections over child processes, each with its own range of listening
 * ports, and waits until each reports that it is ready. The children live until down() stops them,
 * which also happens when start-up fails.
 */
#include "support/Farm.h"

namespace bench {

Farm::Farm(const std::string& program, long rows, long clients, long firstConnection, int listenFrom)
{
    const long connections = rows / 2;
    const long processes = std::max(1L, (connections + connectionsPerProcess - 1) / connectionsPerProcess);
    try {
        long first = firstConnection;
        for (long k = 0; k < processes; ++k) {
            // The remainder goes to the first processes, one each: 10 connections over 3 processes
            // make 4, 3 and 3, starting at offsets 0, 4 and 7.
            const long count = connections / processes + (k < connections % processes ? 1 : 0);
            const int port = listenFrom + int(k) * portsPerProcess;
            children_.push_back(spawn({program, std::to_string(first), std::to_string(count),
                                       std::to_string(port), std::to_string(portsPerProcess),
                                       std::to_string(clients)},
                                      true));
            ports_ += portsPerProcess;
            first += count;
        }
        // Each process says when all its connections are up: no fixed wait.
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        for (Child& child : children_) {
            const auto line = readLine(child.output, deadline);
            if (!line || line->rfind("ready ", 0) != 0)
                throw BenchError("a farm process did not come up");
        }
    } catch (...) {
        // A constructor that throws gets no destructor call, so the children already started must
        // be stopped here.
        down();
        throw;
    }
}

void Farm::down()
{
    for (auto child = children_.rbegin(); child != children_.rend(); ++child)
        stop(*child);
    children_.clear();
}

std::vector<std::uint16_t> Farm::watchedPorts() const
{
    // Spaced by thirds of the port count: with 30 ports, the offsets are 0, 10 and 20.
    return {std::uint16_t(firstPort), std::uint16_t(firstPort + ports_ / 3),
            std::uint16_t(firstPort + 2 * ports_ / 3)};
}

}  // namespace bench

#pragma once

#include "logic/TcpRow.h"

#include <cstdint>
#include <string>
#include <vector>

// One item of the watched-port list: its text (normally a port's decimal digits) and its check mark.
struct WatchedPort {
    std::string text;
    bool checked = false;

    friend bool operator==(const WatchedPort&, const WatchedPort&) = default;
};

// Decides which rows of the TCP table a survey lists. Built once per survey from a copy of the
// watched-port list and the all-ports choice, so it can be used on the worker without the window.
class PortFilter {
public:
    PortFilter(const std::vector<WatchedPort>& list, bool allPorts);

    // An established row is kept when all ports are taken or its ports are watched.
    bool keeps(const TcpRow& row) const;

    // The remote port's item decides when the list has one, even an unchecked one; otherwise the
    // local port's item. A port matches only an item whose whole text is its decimal text.
    bool watches(std::uint16_t localPort, std::uint16_t remotePort) const;

    bool allPorts() const { return allPorts_; }

    // Every port whose deciding item is checked, ascending. A row can only be watched when one of
    // its ports is in here, so the kernel may drop every other row before the exact rule runs.
    std::vector<std::uint16_t> candidatePorts() const;

private:
    enum class Mark : std::int8_t { Absent, Unchecked, Checked };
    std::vector<Mark> markByPort_;  // 65536 entries: the first matching item's mark per port
    bool allPorts_;
};

#include "logic/PortFilter.h"

#include <charconv>
#include <optional>

namespace {

// The port an item's text names, when the text is exactly a port's decimal text ("80", not
// "080", "80." or "+80"). No other text can ever equal a looked-up port text.
std::optional<std::uint16_t> portNamedBy(const std::string& text)
{
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text.front() == '0'))
        return std::nullopt;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

PortFilter::PortFilter(const std::vector<WatchedPort>& list, bool allPorts)
    : markByPort_(65536, Mark::Absent), allPorts_(allPorts)
{
    for (const WatchedPort& item : list) {
        const auto port = portNamedBy(item.text);
        if (port && markByPort_[*port] == Mark::Absent)  // the item nearest the top decides
            markByPort_[*port] = item.checked ? Mark::Checked : Mark::Unchecked;
    }
}

bool PortFilter::watches(std::uint16_t localPort, std::uint16_t remotePort) const
{
    const Mark remote = markByPort_[remotePort];
    if (remote != Mark::Absent)
        return remote == Mark::Checked;
    return markByPort_[localPort] == Mark::Checked;
}

bool PortFilter::keeps(const TcpRow& row) const
{
    return row.state == TcpState::Established
        && (allPorts_ || watches(row.localPort, row.remotePort));
}

std::vector<std::uint16_t> PortFilter::candidatePorts() const
{
    std::vector<std::uint16_t> ports;
    for (std::size_t port = 0; port < markByPort_.size(); ++port) {
        if (markByPort_[port] == Mark::Checked)
            ports.push_back(static_cast<std::uint16_t>(port));
    }
    return ports;
}

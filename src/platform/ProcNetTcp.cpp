/*
 * Turns the text of the kernel's TCP socket table into TcpRow values. parseProcNetTcp() cuts the
 * text into lines, and parseLine() reads the first four fields of each through FieldReader,
 * converting the hex endpoints and state. A line that fails at any step is dropped without
 * stopping the rest, which is also how the heading line and IPv6 addresses that are not
 * IPv4-mapped disappear.
 */
#include "platform/ProcNetTcp.h"

#include "platform/KernelTcpFields.h"

#include <charconv>
#include <cstring>
#include <optional>

namespace platform {

namespace {

// Fields of a line: "sl local_address rem_address st ...", with any run of spaces between.
class FieldReader {
public:
    explicit FieldReader(std::string_view line) : rest_(line) {}

    std::string_view next()
    {
        const auto start = rest_.find_first_not_of(' ');
        if (start == std::string_view::npos)
            return {};
        rest_.remove_prefix(start);
        // For the last field find() gives npos, and substr() then takes everything left. Past the
        // end next() returns an empty view, which the parsers refuse.
        const auto field = rest_.substr(0, rest_.find(' '));
        rest_.remove_prefix(field.size());
        return field;
    }

private:
    std::string_view rest_;
};

template <typename Number>
std::optional<Number> parseHex(std::string_view digits, std::size_t width)
{
    Number value{};
    if (digits.size() != width)
        return std::nullopt;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    // from_chars() stops at the first character that is not a hex digit, so "13G8" parses as 0x13;
    // checking the end refuses it.
    if (error != std::errc{} || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

// The kernel prints each 32-bit word of an address, which is held in network order, as a native
// integer ("%08X"): storing the parsed integer back in native order restores the address bytes,
// whatever the machine's byte order.
template <std::size_t Size>
std::optional<std::array<std::uint8_t, Size>> parseAddress(std::string_view hex)
{
    if (hex.size() != Size * 2)
        return std::nullopt;
    std::array<std::uint8_t, Size> address;
    // The length check above keeps each substr() in range: 8 digits make one word, 32 digits make
    // four.
    for (std::size_t word = 0; word < Size / 4; ++word) {
        const auto value = parseHex<std::uint32_t>(hex.substr(word * 8, 8), 8);
        if (!value)
            return std::nullopt;
        std::memcpy(address.data() + word * 4, &*value, 4);
    }
    return address;
}

struct Endpoint {
    Ipv4Address address;
    std::uint16_t port;
};

// "0100007F:1388"; nothing when malformed or, for tcp6, when the address is not IPv4-mapped.
std::optional<Endpoint> parseEndpoint(std::string_view field, bool ipv6)
{
    const auto colon = field.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    // The port is printed as an ordinary number, so it needs no byte swap: "1388" is 5000.
    const auto port = parseHex<std::uint16_t>(field.substr(colon + 1), 4);
    if (!port)
        return std::nullopt;
    const auto hex = field.substr(0, colon);
    if (!ipv6) {
        const auto address = parseAddress<4>(hex);
        if (!address)
            return std::nullopt;
        return Endpoint{*address, *port};
    }
    const auto address = parseAddress<16>(hex);
    if (!address)
        return std::nullopt;
    const auto mapped = ipv4FromMapped(*address);
    if (!mapped)
        return std::nullopt;
    return Endpoint{*mapped, *port};
}

std::optional<TcpRow> parseLine(std::string_view line, bool ipv6)
{
    FieldReader fields(line);
    const auto slot = fields.next();
    // A slot looks like "0:", while the heading starts with "sl" and fails here.
    if (slot.empty() || slot.back() != ':')
        return std::nullopt;
    // Each next() consumes a field, so these three reads must keep the order of the columns.
    const auto local = parseEndpoint(fields.next(), ipv6);
    const auto remote = parseEndpoint(fields.next(), ipv6);
    const auto kernelState = parseHex<unsigned>(fields.next(), 2);
    if (!local || !remote || !kernelState)
        return std::nullopt;
    const auto state = tcpStateFromKernel(*kernelState);
    if (!state)
        return std::nullopt;
    return TcpRow{*state, local->address, local->port, remote->address, remote->port};
}

}  // namespace

// Appends to `rows` without clearing it, so several tables can be gathered in one vector.
void parseProcNetTcp(std::string_view text, bool ipv6, std::vector<TcpRow>& rows)
{
    while (!text.empty()) {
        const auto lineEnd = text.find('\n');
        const auto line = text.substr(0, lineEnd);
        // A last line without a newline is still parsed, and removing all the remaining text ends
        // the loop.
        text.remove_prefix(lineEnd == std::string_view::npos ? text.size() : lineEnd + 1);
        if (const auto row = parseLine(line, ipv6))
            rows.push_back(*row);
    }
}

}  // namespace platform

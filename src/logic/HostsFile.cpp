#include "logic/HostsFile.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// isspace() in the C locale, which the C library's reader uses.
bool space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::uint32_t key(const std::uint8_t* bytes)
{
    return std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 | std::uint32_t(bytes[2]) << 8 | bytes[3];
}

// The IPv4 address a hosts line's address field holds for an IPv4 lookup, as the C library's
// "files" source reads it: inet_pton's own rules, so "01.2.3.4" or "1.2.3" hold nothing.
std::optional<std::uint32_t> ipv4Of(std::string_view field)
{
    // Longer than any address text: no address.
    if (field.size() > INET6_ADDRSTRLEN)
        return std::nullopt;
    char text[INET6_ADDRSTRLEN + 1];
    std::memcpy(text, field.data(), field.size());
    text[field.size()] = '\0';
    std::uint8_t bytes[16];
    if (inet_pton(AF_INET, text, bytes) == 1)
        return key(bytes);
    if (inet_pton(AF_INET6, text, bytes) != 1)
        return std::nullopt;
    in6_addr v6;
    std::memcpy(&v6, bytes, sizeof v6);
    if (IN6_IS_ADDR_V4MAPPED(&v6))
        return key(bytes + 12);
    if (IN6_IS_ADDR_LOOPBACK(&v6))
        return std::uint32_t(INADDR_LOOPBACK);
    return std::nullopt;
}

}  // namespace

void HostsIndex::Builder::addBytes(std::string_view bytes)
{
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        if (end == std::string_view::npos) {
            partial_.append(bytes);
            return;
        }
        if (partial_.empty()) {
            addLine(bytes.substr(0, end));
        } else {
            partial_.append(bytes.substr(0, end));
            addLine(partial_);
            partial_.clear();
        }
        bytes.remove_prefix(end + 1);
    }
}

HostsIndex HostsIndex::Builder::finish() &&
{
    if (!partial_.empty())
        addLine(partial_);
    partial_.clear();
    HostsIndex index;
    index.offsets_ = std::move(offsets_);
    index.names_ = std::move(names_);
    index.names_.shrink_to_fit();
    return index;
}

void HostsIndex::Builder::addLine(std::string_view line)
{
    // The C library reads a line as a C string, so a zero byte ends it; a '#' starts a comment.
    line = line.substr(0, std::min(line.find('\0'), line.find('#')));
    std::size_t at = 0;
    while (at < line.size() && space(line[at]))
        ++at;
    const std::size_t addressStart = at;
    while (at < line.size() && !space(line[at]))
        ++at;
    if (at == addressStart)
        return;
    const auto address = ipv4Of(line.substr(addressStart, at - addressStart));
    if (!address || offsets_.contains(*address))
        return;
    while (at < line.size() && space(line[at]))
        ++at;
    const std::size_t nameStart = at;
    while (at < line.size() && !space(line[at]))
        ++at;
    // Room for one more name at an offset the index can hold; a hosts file of 4 GiB ends here.
    if (names_.size() + (at - nameStart) + 1 > std::numeric_limits<std::uint32_t>::max())
        return;
    offsets_.emplace(*address, std::uint32_t(names_.size()));
    names_.append(line.substr(nameStart, at - nameStart));
    names_.push_back('\0');
}

HostsIndex HostsIndex::parse(std::string_view bytes)
{
    Builder builder;
    builder.addBytes(bytes);
    return std::move(builder).finish();
}

std::optional<std::string_view> HostsIndex::nameOf(const Ipv4Address& address) const
{
    const auto found = offsets_.find(key(address.data()));
    if (found == offsets_.end())
        return std::nullopt;
    return std::string_view(names_.c_str() + found->second);
}

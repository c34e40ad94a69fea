#pragma once

#include "logic/TcpRow.h"

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The reverse index of a hosts file (/etc/hosts) as the C library's "files" source answers a
// reverse lookup of an IPv4 address: the first name on the first line that holds the address.
// Lines are read as that source reads them: everything from a '#' on is a comment, the address
// is the first field, and the name the second, which may be missing (the line then names the
// address with an empty name). Besides IPv4 lines, an IPv4-mapped IPv6 line ("::ffff:a.b.c.d",
// in any spelling) holds a.b.c.d, and an IPv6 loopback line ("::1") holds 127.0.0.1; other IPv6
// lines hold no IPv4 address.
//
// Compact: only the first name of each address is kept, all names in one buffer, so a blocking
// list of a million lines for one address costs one name, and a million distinct addresses cost
// their names and about 16 bytes each.
class HostsIndex {
public:
    // Builds the index from the file's bytes, given in pieces of any size.
    class Builder {
    public:
        void addBytes(std::string_view bytes);
        // The last line, even without its line end.
        HostsIndex finish() &&;

    private:
        void addLine(std::string_view line);

        std::string partial_;
        absl::flat_hash_map<std::uint32_t, std::uint32_t> offsets_;
        std::string names_;
    };

    static HostsIndex parse(std::string_view bytes);

    std::optional<std::string_view> nameOf(const Ipv4Address& address) const;
    std::size_t addressCount() const { return offsets_.size(); }

private:
    absl::flat_hash_map<std::uint32_t, std::uint32_t> offsets_;  // address -> its name in names_
    std::string names_;                                          // each name ends with '\0'
};

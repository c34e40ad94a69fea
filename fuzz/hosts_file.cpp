// The hosts file's reverse index: any bytes, read whole or in two pieces split anywhere, give the
// same names, each without a space in it.

#include "logic/HostsFile.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const HostsIndex whole = HostsIndex::parse(bytes);
    const std::size_t split = size ? data[0] % (size + 1) : 0;
    HostsIndex::Builder builder;
    builder.addBytes(bytes.substr(0, split));
    builder.addBytes(bytes.substr(split));
    const HostsIndex pieces = std::move(builder).finish();
    if (whole.addressCount() != pieces.addressCount())
        std::abort();
    // Every address a line could hold is a 4-byte pattern; look up those the input spells.
    for (std::size_t at = 0; at + 4 <= size; ++at) {
        const Ipv4Address address{data[at], data[at + 1], data[at + 2], data[at + 3]};
        const auto a = whole.nameOf(address);
        const auto b = pieces.nameOf(address);
        if (a.has_value() != b.has_value() || (a && *a != *b))
            std::abort();
        if (a && a->find_first_of(" \t\n\v\f\r#") != std::string_view::npos)
            std::abort();
    }
    return 0;
}

// A nameserver's reply to a reverse query: any bytes are read without a fault, and a name read
// from them is text the window can show as it is: printable ASCII, escapes for the rest, at most
// 256 characters, with a time to live that fits a signed 32-bit count.

#include "logic/PtrReply.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const PtrReply read = readPtrReply(std::span(data, size));
    if (read.outcome != PtrReply::Outcome::Named) {
        if (!read.name.empty() || read.ttl)
            std::abort();
        return 0;
    }
    if (read.name.empty() || read.name.size() > 256 || !read.ttl || read.ttl->count() < 0
        || read.ttl->count() > 0x7fffffff)
        std::abort();
    for (const char c : read.name) {
        if (c <= 0x20 || c >= 0x7f)
            std::abort();
    }
    return 0;
}

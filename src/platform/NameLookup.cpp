#include "platform/NameLookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace platform {

std::optional<std::string> lookupHostName(const Ipv4Address& address)
{
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    std::memcpy(&socketAddress.sin_addr, address.data(), address.size());

    char name[NI_MAXHOST];
    // NI_NAMEREQD: without it getnameinfo() answers a failed lookup with the dotted quad, which
    // would pass for a name.
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&socketAddress), sizeof socketAddress, name,
                    sizeof name, nullptr, 0, NI_NAMEREQD)
        != 0)
        return std::nullopt;
    return std::string(name);
}

}  // namespace platform

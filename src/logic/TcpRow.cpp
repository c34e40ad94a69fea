/*
 * Builds decimal text from address bytes and ports; bytes are joined in array order, with no byte
 * swapping.
 */
#include "logic/TcpRow.h"

std::string dottedQuad(const Ipv4Address& address)
{
    std::string text;
    text.reserve(15);
    for (std::size_t i = 0; i < address.size(); ++i) {
        if (i > 0)
            text += '.';
        text += std::to_string(address[i]);
    }
    return text;
}

std::string portText(std::uint16_t port)
{
    return std::to_string(port);
}

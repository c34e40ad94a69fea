#include "logic/ConnectionHistory.h"

#include "logic/PortFilter.h"

std::string ConnectionKey::text() const
{
    return dottedQuad(remoteAddress) + ':' + portText(localPort) + ':' + portText(remotePort);
}

const std::string* ConnectionHistory::find(const ConnectionKey& key) const
{
    const auto entry = entries_.find(key);
    return entry == entries_.end() ? nullptr : &entry->second;
}

void ConnectionHistory::insert(const ConnectionKey& key, std::string hostText)
{
    entries_.emplace(key, std::move(hostText));
}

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

#include "logic/ConnectionHistory.h"

std::string ConnectionKey::text() const
{
    return dottedQuad(remoteAddress) + ':' + portText(localPort) + ':' + portText(remotePort);
}

std::size_t ConnectionHistory::KeyHash::operator()(const ConnectionKey& key) const
{
    std::uint64_t bits = std::uint64_t(key.remoteAddress[0]) << 56 | std::uint64_t(key.remoteAddress[1]) << 48
                         | std::uint64_t(key.remoteAddress[2]) << 40 | std::uint64_t(key.remoteAddress[3]) << 32
                         | std::uint64_t(key.localPort) << 16 | key.remotePort;
    // The splitmix64 finaliser: every bit of the key reaches the low bits the buckets use.
    bits ^= bits >> 30;
    bits *= 0xbf58476d1ce4e5b9u;
    bits ^= bits >> 27;
    bits *= 0x94d049bb133111ebu;
    bits ^= bits >> 31;
    return std::size_t(bits);
}

const std::string* ConnectionHistory::find(const ConnectionKey& key) const
{
    const auto entry = entries_.find(key);
    return entry == entries_.end() ? nullptr : entry->second;
}

void ConnectionHistory::insert(const ConnectionKey& key, std::string hostText)
{
    // One search of the table; the text is kept only for a key not there before.
    const auto [entry, added] = entries_.try_emplace(key, nullptr);
    if (added)
        entry->second = &*hostTexts_.insert(std::move(hostText)).first;
}

#include "logic/PtrReply.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace {

constexpr std::size_t headerSize = 12;
constexpr std::size_t maxBinaryName = 255;  // labels, their lengths and the root's zero
constexpr std::size_t maxTextName = 255;    // a host name's text, without the terminating zero, is shorter
constexpr std::uint16_t typeCname = 5;
constexpr std::uint16_t typePtr = 12;
constexpr std::uint16_t classIn = 1;

using Bytes = std::span<const std::uint8_t>;

// A name in its uncompressed wire form, the root's zero included.
struct BinaryName {
    std::array<std::uint8_t, maxBinaryName> bytes{};
    std::size_t size = 0;
};

std::uint16_t read16(Bytes reply, std::size_t at)
{
    return std::uint16_t(reply[at] << 8 | reply[at + 1]);
}

// The name at `at`, following compression pointers; the bytes it takes at `at`, or nothing when
// it runs off the reply, points outside it or loops, or is longer than a name may be.
std::optional<std::size_t> unpackName(Bytes reply, std::size_t at, BinaryName& name)
{
    const std::size_t start = at;
    std::size_t consumed = 0;
    bool jumped = false;
    std::size_t followed = 0;  // bytes of labels and pointers followed: more than the reply is a loop
    std::size_t out = 0;
    if (at >= reply.size())
        return std::nullopt;
    for (;;) {
        if (at >= reply.size())
            return std::nullopt;
        const std::uint8_t length = reply[at++];
        if (length == 0)
            break;
        if ((length & 0xc0) == 0) {
            // The label, its length byte, and the root's zero after it must fit.
            if (length + 1u >= maxBinaryName - out || length >= reply.size() - at)
                return std::nullopt;
            followed += length + 1u;
            name.bytes[out++] = length;
            std::copy_n(reply.begin() + long(at), length, name.bytes.begin() + long(out));
            out += length;
            at += length;
        } else if ((length & 0xc0) == 0xc0) {
            if (at >= reply.size())
                return std::nullopt;
            const std::size_t target = std::size_t(length & 0x3f) << 8 | reply[at];
            if (target >= reply.size())
                return std::nullopt;
            if (!jumped)
                consumed = at + 1 - start;
            jumped = true;
            followed += 2;
            if (followed >= reply.size())
                return std::nullopt;
            at = target;
        } else {
            return std::nullopt;  // the extended label types no one uses
        }
    }
    name.bytes[out++] = 0;
    name.size = out;
    return jumped ? consumed : at - start;
}

char upper(std::uint8_t c)
{
    return char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
}

bool sameName(const BinaryName& a, const BinaryName& b)
{
    return a.size == b.size && std::equal(a.bytes.begin(), a.bytes.begin() + long(a.size), b.bytes.begin(),
                                           [](std::uint8_t x, std::uint8_t y) { return upper(x) == upper(y); });
}

// Letters, digits, '-' and '_' in every label, and no '-' to start the first.
bool hostNameLike(const BinaryName& name)
{
    if (name.bytes[0] > 0 && name.bytes[1] == '-')
        return false;
    std::size_t at = 0;
    while (name.bytes[at] != 0) {
        const std::size_t end = at + 1 + name.bytes[at];
        for (++at; at < end; ++at) {
            const std::uint8_t c = name.bytes[at];
            const bool allowed = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-'
                || c == '_';
            if (!allowed)
                return false;
        }
    }
    return true;
}

// A host-name-like name as text: its labels between dots, the root as ".".
std::string nameText(const BinaryName& name)
{
    std::string text;
    for (std::size_t at = 0; name.bytes[at] != 0; at += 1 + name.bytes[at]) {
        if (!text.empty())
            text += '.';
        text.append(reinterpret_cast<const char*>(&name.bytes[at + 1]), name.bytes[at]);
    }
    return text.empty() ? std::string(".") : text;
}

// The length of any name in zone-file text, where a byte that is not printable ASCII takes four
// characters ("\DDD") and '"', '.', ';', '\\', '(', ')', '@' and '$' in a label take two.
std::size_t textLength(const BinaryName& name)
{
    std::size_t length = 0;
    for (std::size_t at = 0; name.bytes[at] != 0; at += 1 + name.bytes[at]) {
        length += length ? 1 : 0;
        for (std::size_t i = at + 1; i <= at + name.bytes[at]; ++i) {
            const std::uint8_t c = name.bytes[i];
            const bool special = c == '"' || c == '.' || c == ';' || c == '\\' || c == '(' || c == ')' || c == '@' || c == '$';
            length += c <= 0x20 || c >= 0x7f ? 4 : special ? 2 : 1;
        }
    }
    return std::max<std::size_t>(length, 1);
}

PtrReply with(PtrReply::Outcome outcome)
{
    PtrReply reply;
    reply.outcome = outcome;
    return reply;
}

}  // namespace

PtrReply readPtrReply(Bytes reply)
{
    using Outcome = PtrReply::Outcome;
    if (reply.size() < headerSize)
        return with(Outcome::Unusable);
    switch (reply[3] & 0x0f) {
    case 0:
        break;
    case 3:  // NXDOMAIN
        return with(Outcome::NoSuchName);
    case 2:  // SERVFAIL
    case 4:  // NOTIMP
    case 5:  // REFUSED
        return with(Outcome::NoAnswer);
    default:
        return with(Outcome::Unusable);
    }
    int answers = read16(reply, 6);
    if (answers == 0)
        return with(Outcome::NoSuchName);
    if (read16(reply, 4) != 1)
        return with(Outcome::Unusable);

    BinaryName expected;
    const auto questionLength = unpackName(reply, headerSize, expected);
    if (!questionLength || reply.size() - headerSize - *questionLength < 4)
        return with(Outcome::Unusable);
    std::size_t at = headerSize + *questionLength + 4;

    std::optional<std::uint32_t> smallestTtl;
    const auto counted = [&smallestTtl](std::uint32_t ttl) {
        if (ttl > 0x7fffffffu)
            ttl = 0;
        smallestTtl = smallestTtl ? std::min(*smallestTtl, ttl) : ttl;
    };
    for (; answers > 0 && at < reply.size(); --answers) {
        BinaryName owner;
        const auto ownerLength = unpackName(reply, at, owner);
        if (!ownerLength || reply.size() - at - *ownerLength < 10)
            return with(Outcome::Unusable);
        at += *ownerLength;
        const std::uint16_t type = read16(reply, at);
        const std::uint16_t rclass = read16(reply, at + 2);
        const std::uint32_t ttl = std::uint32_t(reply[at + 4]) << 24 | std::uint32_t(reply[at + 5]) << 16
            | std::uint32_t(reply[at + 6]) << 8 | reply[at + 7];
        const std::uint16_t dataLength = read16(reply, at + 8);
        at += 10;
        if (reply.size() - at < dataLength)
            return with(Outcome::Unusable);
        const std::size_t data = at;
        at += dataLength;
        if (rclass != classIn)
            continue;
        if (type == typeCname) {
            // Whatever its owner: the target is the name looked for from here on.
            counted(ttl);
            if (!unpackName(reply, data, expected) || textLength(expected) >= maxTextName)
                return with(Outcome::Unusable);
        } else if (type == typePtr && sameName(owner, expected)) {
            BinaryName target;
            if (!unpackName(reply, data, target) || !hostNameLike(target))
                return with(Outcome::Unusable);
            counted(ttl);
            PtrReply named;
            named.outcome = Outcome::Named;
            named.name = nameText(target);
            named.ttl = std::chrono::seconds(*smallestTtl);
            return named;
        }
    }
    return with(Outcome::Unusable);
}

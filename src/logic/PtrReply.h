#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

// What a nameserver's reply to a reverse (PTR) query says, read the way the C library's DNS
// source reads it, so that the name shown is the one getnameinfo() would give:
// - NXDOMAIN, and NOERROR with no answer record (no data), say the address has no name.
// - Otherwise the records are walked in order (class IN only): a CNAME makes its target the
//   owner looked for next (a classless delegation, RFC 2317), and the first PTR record owned by
//   the name looked for gives the name; later PTR records are ignored.
// - The name asked must be host-name-like (letters, digits, '-' and '_', no leading '-'), or the
//   reply gives no name at all; past a CNAME it is the PTR target that must be (the C library
//   checks the buffer that the target has just overwritten), so a delegation through "0/26"
//   labels gives its name while a target with odd bytes behind a CNAME gives none.
// - The name is the PTR target in zone-file text: '.' between labels; '"', '.', ';', '\\', '(',
//   ')', '@' and '$' in a label escaped with '\\'; any byte outside '!'..'~' written as "\DDD";
//   the root as "."; more than 256 characters is refused.
// - A reply cut short, a compression pointer out of the reply or in a loop, a label longer than
//   63 bytes, a name longer than 255 bytes: the reply gives no name (Unusable).
// - SERVFAIL, REFUSED and NOTIMP are the server's trouble, not a fact about the address.
struct PtrReply {
    enum class Outcome : std::uint8_t {
        Named,       // `name`, to be trusted for `ttl`
        NoSuchName,  // NXDOMAIN, or no data
        NoAnswer,    // the server could not answer now (SERVFAIL, REFUSED, NOTIMP)
        Unusable,    // a reply that gives no name: malformed, no usable PTR, a refused owner
    };
    Outcome outcome = Outcome::Unusable;
    std::string name;
    // The smallest time to live among the CNAME and PTR records walked up to the name (a time
    // with its top bit set counts as zero). Named only.
    std::optional<std::chrono::seconds> ttl;
};

PtrReply readPtrReply(std::span<const std::uint8_t> reply);

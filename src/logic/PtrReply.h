#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

// What a nameserver's reply to a reverse (PTR) query says, read the way the C library's DNS
// source (glibc 2.36) reads it, so that the name shown is the one getnameinfo() would give:
// - NXDOMAIN, and NOERROR with no answer record (no data), say the address has no name.
// - Otherwise the answer records are walked in order (class IN only): a CNAME makes its target
//   the owner looked for next (a classless delegation, RFC 2317, "0/26" labels and all), and
//   the first PTR record owned by the name looked for gives the name; later PTR records and PTR
//   records of other owners are passed over.
// - The name must be a host name: letters, digits, '-' and '_' in each label, no '-' to start
//   it. The C library refuses any other (a space, a ';', a byte outside ASCII), and so the reply
//   gives no name; so does a CNAME target of 255 characters or more as text.
// - A reply cut short, a compression pointer out of the reply or in a loop, a label longer than
//   63 bytes, a name longer than 255 bytes, an answer with no PTR for the name: no name
//   (Unusable).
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
    // The smallest time to live among the CNAMEs walked and the PTR record that gave the name (a
    // time with its top bit set counts as zero). Named only.
    std::optional<std::chrono::seconds> ttl;
};

PtrReply readPtrReply(std::span<const std::uint8_t> reply);

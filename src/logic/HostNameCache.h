#pragma once

#include "logic/TcpRow.h"

#include <absl/container/flat_hash_map.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

// What a nameserver last said about an address, kept for a while so that later surveys need not
// ask again: a name for up to an hour (less when its record says so), "no such name" for 15
// minutes, no answer at all (a timeout or a server failure) for one minute. At most `capacity`
// addresses are kept; the one stored longest ago goes first. Safe on any thread.
class HostNameCache {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    enum class Outcome : std::uint8_t { Named, NoSuchName, NoAnswer };
    struct Entry {
        Outcome outcome;
        std::string name;  // for Named only
    };

    static constexpr std::chrono::seconds nameLifetime{3600};
    static constexpr std::chrono::seconds noSuchNameLifetime{15 * 60};
    // Long enough that the survey right after a slow one asks no silent address again, short
    // enough that an address whose nameserver answers again is named within a minute, as the C
    // library, which keeps nothing, would name it at once.
    static constexpr std::chrono::seconds noAnswerLifetime{60};
    static constexpr std::size_t defaultCapacity = 100'000;

    explicit HostNameCache(std::size_t capacity = defaultCapacity, Now now = Clock::now);

    // The entry for `address` while it is fresh; an entry past its lifetime is dropped here.
    std::optional<Entry> find(const Ipv4Address& address);

    // `recordTtl`: the smallest time to live of the answer's records, when it could be read; it
    // shortens a name's lifetime, never lengthens it.
    void storeName(const Ipv4Address& address, std::string name, std::optional<std::chrono::seconds> recordTtl);
    void storeNoSuchName(const Ipv4Address& address);
    void storeNoAnswer(const Ipv4Address& address);

    std::size_t size() const;
    // Forgets every entry, as a fresh start of the program would.
    void clear();

private:
    struct Stored {
        Entry entry;
        Clock::time_point expires;
        std::uint64_t storedAs;  // its place in order_
    };

    void store(const Ipv4Address& address, Entry entry, Clock::duration lifetime);

    const std::size_t capacity_;
    const Now now_;
    mutable std::mutex mutex_;
    absl::flat_hash_map<Ipv4Address, Stored> entries_;
    // Addresses in the order they were stored, each with the number it was stored as; a record
    // whose address has since been stored again, or has gone, no longer matches its entry.
    std::deque<std::pair<Ipv4Address, std::uint64_t>> order_;
    std::uint64_t stores_ = 0;
};

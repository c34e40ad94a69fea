/*
 * Remembers what the lookup of an address came to, for a lifetime chosen by outcome. The three
 * outcome-specific methods pick that lifetime and go through store(), which numbers each entry and
 * evicts the earliest stored when over capacity. Expired entries are dropped when find() meets
 * them, and one mutex guards both the entries and their order.
 */
#include "logic/HostNameCache.h"

#include <algorithm>
#include <vector>

// At least one, so that an entry just stored is not evicted at once.
HostNameCache::HostNameCache(std::size_t capacity, Now now) : capacity_(std::max<std::size_t>(1, capacity)), now_(std::move(now))
{
}

std::optional<HostNameCache::Entry> HostNameCache::find(const Ipv4Address& address)
{
    const std::lock_guard lock(mutex_);
    const auto found = entries_.find(address);
    if (found == entries_.end())
        return std::nullopt;
    if (now_() >= found->second.expires) {
        entries_.erase(found);
        return std::nullopt;
    }
    return found->second.entry;
}

void HostNameCache::storeName(const Ipv4Address& address, std::string name,
                              std::optional<std::chrono::seconds> recordTtl)
{
    // A record's TTL can only shorten the lifetime. A TTL of zero expires on storing, since find()
    // counts the moment of expiry itself as too late.
    const auto lifetime = recordTtl ? std::min<std::chrono::seconds>(*recordTtl, nameLifetime) : nameLifetime;
    store(address, {Outcome::Named, std::move(name)}, lifetime);
}

void HostNameCache::storeNoSuchName(const Ipv4Address& address)
{
    store(address, {Outcome::NoSuchName, {}}, noSuchNameLifetime);
}

void HostNameCache::storeNoAnswer(const Ipv4Address& address)
{
    store(address, {Outcome::NoAnswer, {}}, noAnswerLifetime);
}

std::size_t HostNameCache::size() const
{
    const std::lock_guard lock(mutex_);
    return entries_.size();
}

void HostNameCache::clear()
{
    const std::lock_guard lock(mutex_);
    entries_.clear();
    order_.clear();
}

void HostNameCache::store(const Ipv4Address& address, Entry entry, Clock::duration lifetime)
{
    const std::lock_guard lock(mutex_);
    const std::uint64_t storedAs = ++stores_;
    entries_.insert_or_assign(address, Stored{std::move(entry), now_() + lifetime, storedAs});
    order_.emplace_back(address, storedAs);
    while (entries_.size() > capacity_) {
        const auto [oldest, number] = order_.front();
        order_.pop_front();
        // With capacity 2, storing A, B, A, C makes the record (A, 1) stale, as A now carries
        // number 3: it is skipped, and B is evicted.
        if (const auto found = entries_.find(oldest); found != entries_.end() && found->second.storedAs == number)
            entries_.erase(found);
    }
    // Records left behind by addresses stored again or expired stay in the order until it holds
    // more than twice the capacity; then it is rebuilt from the entries alone.
    if (order_.size() > 2 * capacity_) {
        std::vector<std::pair<std::uint64_t, Ipv4Address>> live;
        live.reserve(entries_.size());
        for (const auto& [stored, value] : entries_)
            live.emplace_back(value.storedAs, stored);
        std::sort(live.begin(), live.end());
        order_.clear();
        for (const auto& [number, stored] : live)
            order_.emplace_back(stored, number);
    }
}

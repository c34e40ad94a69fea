#pragma once

#include "logic/TcpRow.h"

#include <absl/container/flat_hash_map.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace platform {

// The host's official name for an IPv4 address by reverse lookup through the system resolver,
// or nothing when no name can be found. Blocks until the resolver answers; safe on any thread.
std::optional<std::string> lookupHostName(const Ipv4Address& address);

using HostNameLookup = std::function<std::optional<std::string>(const Ipv4Address&)>;

// Threads that make the lookups of every survey, at most `bound` at a time. A pool is never
// destroyed: a lookup that hangs holds its thread until the process ends, and that thread must
// find the pool there when it returns, even while the process exits.
class LookupPool {
public:
    explicit LookupPool(int bound);
    ~LookupPool() = delete;
    LookupPool(const LookupPool&) = delete;
    LookupPool& operator=(const LookupPool&) = delete;

    // The pool the surveys share.
    static LookupPool& shared();

    // Lookups under way now, on the pool's threads or on a thread that had to make its own.
    int lookupsRunning() const;

private:
    friend class HostNameLookups;
    struct Survey;
    struct Job {
        std::shared_ptr<Survey> survey;
        Ipv4Address address;
    };

    // Each called with mutex_ held.
    void queue(Job job, bool first);
    void addThreads();
    void serve();
    void ask(const Job& job, std::unique_lock<std::mutex>& lock);

    const int bound_;
    mutable std::mutex mutex_;
    std::condition_variable work_;
    std::deque<Job> queue_;
    int threads_ = 0;
    int idle_ = 0;
    int running_ = 0;
};

// The reverse lookups of one survey. The survey names ahead every address it will want, in the
// order it will want them, and the pool starts them at once; it then takes the answers one by
// one, each ready or on its way. An address is looked up once however often it is named or
// wanted: its answer stands for the rest of the survey and for no other. Used by one thread.
class HostNameLookups {
public:
    explicit HostNameLookups(HostNameLookup lookup, LookupPool& pool = LookupPool::shared());
    // Lookups not yet started are dropped; those under way finish on their own.
    ~HostNameLookups();
    HostNameLookups(const HostNameLookups&) = delete;
    HostNameLookups& operator=(const HostNameLookups&) = delete;

    // Starts the lookups of the addresses not named before, in the order given.
    void askAhead(std::span<const Ipv4Address> addresses);
    // The answer for `address`, waiting for it as long as its lookup takes; an address not named
    // ahead goes to the front of the line. An exception of the lookup comes out here.
    std::optional<std::string> answer(const Ipv4Address& address);

private:
    LookupPool& pool_;
    std::shared_ptr<LookupPool::Survey> survey_;
};

}  // namespace platform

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

// The reverse lookups of one survey. The survey names ahead every address it will want, in the
// order it will want them, and their lookups start at once; it then takes the answers one by
// one, each ready or on its way. An address is looked up once however often it is named or
// wanted: its answer stands for the rest of the survey. Used by one thread.
class SurveyNameLookups {
public:
    virtual ~SurveyNameLookups() = default;

    // Starts the lookups of the addresses not named before, in the order given.
    virtual void askAhead(std::span<const Ipv4Address> addresses) = 0;
    // The host's official name for `address`, or nothing when no name can be found, waiting for
    // it as long as its lookup takes; an address not named ahead goes to the front of the line.
    virtual std::optional<std::string> answer(const Ipv4Address& address) = 0;
};

// One blocking reverse lookup: the host's official name, or nothing when there is none.
using HostNameLookup = std::function<std::optional<std::string>(const Ipv4Address&)>;

// Threads that make blocking lookups for surveys, at most `bound` at a time. A pool is never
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

// A survey's lookups made by a blocking lookup of the caller's own on a pool of threads: its
// answers stand for this survey and no other. An exception of the lookup comes out of answer().
class HostNameLookups final : public SurveyNameLookups {
public:
    explicit HostNameLookups(HostNameLookup lookup, LookupPool& pool = LookupPool::shared());
    // Lookups not yet started are dropped; those under way finish on their own.
    ~HostNameLookups() override;
    HostNameLookups(const HostNameLookups&) = delete;
    HostNameLookups& operator=(const HostNameLookups&) = delete;

    void askAhead(std::span<const Ipv4Address> addresses) override;
    std::optional<std::string> answer(const Ipv4Address& address) override;

private:
    LookupPool& pool_;
    std::shared_ptr<LookupPool::Survey> survey_;
};

}  // namespace platform

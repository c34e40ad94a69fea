#pragma once

#include "Unit3.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>

// A survey's outside world under the test's control: the table it reads, the names its lookups
// find, and lookups that hold until the test lets them go: all of them, or those of chosen
// addresses. Lookups come from the survey's pool threads, several at a time.
struct ScriptedWorld {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::vector<TcpRow>> table = std::vector<TcpRow>{};
    std::map<Ipv4Address, std::string> names;
    std::vector<Ipv4Address> lookups;
    int tableReads = 0;
    bool holdLookups = false;
    std::set<Ipv4Address> heldAddresses;
    // Lookups of these addresses fail as memory running out would.
    std::set<Ipv4Address> failingAddresses;
    int lookupsWaiting = 0;
    int lookupsAnswered = 0;
    ConnectionHistory history;

    void release()
    {
        std::lock_guard lock(mutex);
        holdLookups = false;
        heldAddresses.clear();
        changed.notify_all();
    }

    void release(const Ipv4Address& address)
    {
        std::lock_guard lock(mutex);
        heldAddresses.erase(address);
        changed.notify_all();
    }

    int lookupCount()
    {
        std::lock_guard lock(mutex);
        return int(lookups.size());
    }

    int waiting()
    {
        std::lock_guard lock(mutex);
        return lookupsWaiting;
    }

    int answered()
    {
        std::lock_guard lock(mutex);
        return lookupsAnswered;
    }

    std::multiset<Ipv4Address> lookedUp()
    {
        std::lock_guard lock(mutex);
        return {lookups.begin(), lookups.end()};
    }

    SurveyServices services()
    {
        return {
            [this](const platform::TcpTableQuery&) {
                std::lock_guard lock(mutex);
                ++tableReads;
                return table;
            },
            [this](const Ipv4Address& address) -> std::optional<std::string> {
                std::unique_lock lock(mutex);
                lookups.push_back(address);
                ++lookupsWaiting;
                changed.wait(lock, [&] { return !holdLookups && !heldAddresses.contains(address); });
                --lookupsWaiting;
                ++lookupsAnswered;
                if (failingAddresses.contains(address))
                    throw std::bad_alloc();
                const auto name = names.find(address);
                if (name == names.end())
                    return std::nullopt;
                return name->second;
            },
            &history,
        };
    }
};

inline TcpRow established(Ipv4Address remote, std::uint16_t localPort, std::uint16_t remotePort,
                          Ipv4Address local = {127, 0, 0, 1})
{
    return {TcpState::Established, local, localPort, remote, remotePort};
}

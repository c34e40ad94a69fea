#pragma once

#include "Unit3.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>

// A survey's outside world under the test's control: the table it reads, the names its lookups
// find, and lookups that hold until the test lets them go: all of them, or those of chosen
// addresses. A survey's lookups start when it asks ahead; those not held answer at once, in any
// order, while a row waits only for its own.
struct ScriptedWorld {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::vector<TcpRow>> table = std::vector<TcpRow>{};
    std::map<Ipv4Address, std::string> names;
    std::vector<Ipv4Address> lookups;
    int tableReads = 0;
    bool holdLookups = false;
    std::set<Ipv4Address> heldAddresses;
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
            [this] { return std::make_unique<Lookups>(*this); },
            &history,
        };
    }

    // One survey's lookups in this world.
    class Lookups final : public platform::SurveyNameLookups {
    public:
        explicit Lookups(ScriptedWorld& world) : world_(world) {}

        void askAhead(std::span<const Ipv4Address> addresses) override
        {
            std::lock_guard lock(world_.mutex);
            for (const Ipv4Address& address : addresses)
                start(address);
        }

        std::optional<std::string> answer(const Ipv4Address& address) override
        {
            std::unique_lock lock(world_.mutex);
            start(address);
            if (held_.erase(address)) {
                world_.changed.wait(lock, [&] { return !world_.holdLookups && !world_.heldAddresses.contains(address); });
                --world_.lookupsWaiting;
                ++world_.lookupsAnswered;
            }
            const auto name = world_.names.find(address);
            if (name == world_.names.end())
                return std::nullopt;
            return name->second;
        }

    private:
        // Called with the world's mutex held.
        void start(const Ipv4Address& address)
        {
            if (!asked_.insert(address).second)
                return;
            world_.lookups.push_back(address);
            if (world_.holdLookups || world_.heldAddresses.contains(address)) {
                held_.insert(address);
                ++world_.lookupsWaiting;
            } else {
                ++world_.lookupsAnswered;
            }
        }

        ScriptedWorld& world_;
        std::set<Ipv4Address> asked_;
        std::set<Ipv4Address> held_;
    };
};

inline TcpRow established(Ipv4Address remote, std::uint16_t localPort, std::uint16_t remotePort,
                          Ipv4Address local = {127, 0, 0, 1})
{
    return {TcpState::Established, local, localPort, remote, remotePort};
}

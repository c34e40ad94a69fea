#pragma once

#include "Unit3.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

// A survey's outside world under the test's control: the table it reads, the names its lookups
// find, and a lookup that holds until the test lets it go.
struct ScriptedWorld {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::vector<TcpRow>> table = std::vector<TcpRow>{};
    std::map<Ipv4Address, std::string> names;
    std::vector<Ipv4Address> lookups;
    int tableReads = 0;
    bool holdLookups = false;
    int lookupsWaiting = 0;
    ConnectionHistory history;

    void release()
    {
        std::lock_guard lock(mutex);
        holdLookups = false;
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
                changed.wait(lock, [this] { return !holdLookups; });
                --lookupsWaiting;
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

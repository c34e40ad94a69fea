#pragma once

// A survey's outside world under the test's control: the table it reads, and the system's own
// resolver asking a nameserver of the test's (tests/support/StubNameserver.h) with settings files
// of the test's own. The names the nameserver gives, and the addresses it keeps silent for a
// while (a lookup that holds until the test lets it go), are the test's. Needs a private network
// namespace (tests/in-netns), where the nameserver may listen on port 53.

#include "Unit3.h"
#include "platform/Resolver.h"
#include "support/StubNameserver.h"

#include <QTemporaryDir>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>

struct ScriptedWorld {
    std::mutex mutex;
    std::optional<std::vector<TcpRow>> table = std::vector<TcpRow>{};
    int tableReads = 0;
    // Lookups of these addresses fail as memory running out would.
    std::set<Ipv4Address> failingAddresses;
    ConnectionHistory history;

    ScriptedWorld()
    {
        write("nsswitch.conf", "hosts: files dns\n");
        write("hosts", "");
        // Each try waits 2 s and there are 5: a held lookup holds for up to 10 s and answers
        // within 2 s of its release.
        write("resolv.conf", std::string("nameserver ") + StubNameserver::listenAddress + "\noptions timeout:2 attempts:5\n");
        nameserver = std::make_unique<StubNameserver>(
            std::chrono::milliseconds(5), [this](const StubNameserver::Address& address) { return nameOf(address); },
            [this](const StubNameserver::Address& address) { return holding(address); });
    }

    // The name DNS gives `address` from now on.
    void setName(const Ipv4Address& address, std::string name)
    {
        std::lock_guard lock(mutex);
        names[address] = std::move(name);
    }
    // The hosts file's lines.
    void setHostsFile(const std::string& lines) { write("hosts", lines); }

    // Every lookup from now on holds, or those of one address, until released.
    void hold()
    {
        std::lock_guard lock(mutex);
        holdAll = true;
    }
    void hold(const Ipv4Address& address)
    {
        std::lock_guard lock(mutex);
        heldAddresses.insert(address);
    }
    void release()
    {
        std::lock_guard lock(mutex);
        holdAll = false;
        heldAddresses.clear();
        holdingNow.clear();
    }
    void release(const Ipv4Address& address)
    {
        std::lock_guard lock(mutex);
        heldAddresses.erase(address);
        holdingNow.erase(address);
    }

    // Addresses the nameserver was asked about, each once however often.
    std::set<Ipv4Address> lookedUp()
    {
        std::set<Ipv4Address> addresses;
        for (const auto& [address, count] : nameserver->queries())
            addresses.insert(address);
        return addresses;
    }
    int lookupCount() { return int(lookedUp().size()); }
    // Of those, the ones whose lookups are held now, and the others.
    int waiting()
    {
        std::lock_guard lock(mutex);
        return int(holdingNow.size());
    }
    int answered() { return lookupCount() - waiting(); }

    SurveyServices services()
    {
        return {
            [this](const platform::TcpTableQuery&) {
                std::lock_guard lock(mutex);
                ++tableReads;
                return table;
            },
            [this] { return std::make_unique<FailingLookups>(*this, std::make_unique<platform::ResolverLookups>(cache, 64, files)); },
            &history,
        };
    }

private:
    // The resolver's lookups, but those of a failing address throw.
    class FailingLookups final : public platform::SurveyNameLookups {
    public:
        FailingLookups(ScriptedWorld& world, std::unique_ptr<platform::SurveyNameLookups> lookups)
            : world_(world), lookups_(std::move(lookups)) {}
        void askAhead(std::span<const Ipv4Address> addresses) override { lookups_->askAhead(addresses); }
        std::optional<std::string> answer(const Ipv4Address& address) override
        {
            {
                std::lock_guard lock(world_.mutex);
                if (world_.failingAddresses.contains(address))
                    throw std::bad_alloc();
            }
            return lookups_->answer(address);
        }

    private:
        ScriptedWorld& world_;
        std::unique_ptr<platform::SurveyNameLookups> lookups_;
    };

    void write(const char* name, const std::string& content)
    {
        std::ofstream(folder.filePath(QString::fromLatin1(name)).toStdString(), std::ios::binary | std::ios::trunc)
            << content;
    }
    std::optional<std::string> nameOf(const Ipv4Address& address)
    {
        std::lock_guard lock(mutex);
        const auto name = names.find(address);
        return name == names.end() ? std::nullopt : std::optional(name->second);
    }
    // Whether the nameserver keeps silent about `address` now.
    bool holding(const Ipv4Address& address)
    {
        std::lock_guard lock(mutex);
        const bool held = holdAll || heldAddresses.contains(address);
        if (held)
            holdingNow.insert(address);
        return held;
    }

    QTemporaryDir folder;
    std::map<Ipv4Address, std::string> names;
    bool holdAll = false;
    std::set<Ipv4Address> heldAddresses;
    std::set<Ipv4Address> holdingNow;  // asked about while held
    HostNameCache cache;
    platform::HostSourceFiles files{{folder.filePath("hosts").toStdString(), folder.filePath("nsswitch.conf").toStdString(),
                                     folder.filePath("resolv.conf").toStdString()}};
    std::unique_ptr<StubNameserver> nameserver;
};

inline TcpRow established(Ipv4Address remote, std::uint16_t localPort, std::uint16_t remotePort,
                          Ipv4Address local = {127, 0, 0, 1})
{
    return {TcpState::Established, local, localPort, remote, remotePort};
}

#pragma once

#include "logic/HostNameCache.h"
#include "platform/HostSources.h"
#include "platform/NameLookup.h"
#include "platform/NssModules.h"

#include <memory>
#include <optional>
#include <span>
#include <string>

namespace platform {

// The cache under every survey's lookups through the system's host sources. It lives as long as
// the process.
HostNameCache& sharedHostNameCache();

// How many DNS queries one survey may have waiting at once, from the process's limits: the
// memory it may still take, and the query ids one channel can tell apart.
int lookupsInFlightBound();

// The reverse lookups of one survey through the system's host sources, with the rules and the
// settings the C library's resolver would use: the sources of nsswitch.conf's last hosts line,
// in order, each lookup going on or ending after each source's answer as the line's actions say;
// DNS with the nameservers and the timeout, attempts and rotate options of resolv.conf. The
// hosts file ("files") and DNS ("dns", and "resolve" when resolv.conf names systemd-resolved's
// stub alone) are spoken here; sources known to answer UNAVAIL are passed over without a call
// (nss-mdns's minimal modules for other than link-local addresses, "resolve" with
// systemd-resolved stopped); every other source is asked through its own module, on a small pool
// of threads. A DNS outcome comes from the cache while fresh and goes into it otherwise. The
// settings come from `files`, read again only when they changed.
//
// Event-driven: the survey's DNS queries, up to `inFlightBound` at once, go out paced by a
// window per nameserver (each of the first three, IPv6 ones and their ports included), and the
// thread that wants an answer drives them all while it waits, the answers of the modules' pool
// among them. No thread of its own. A lookup that cannot be made now for want of a descriptor or
// memory waits and is made later: it never ends as "no name" for that reason. Used by one thread.
class ResolverLookups final : public SurveyNameLookups {
public:
    explicit ResolverLookups(HostNameCache& cache = sharedHostNameCache(), int inFlightBound = lookupsInFlightBound(),
                             HostSourceFiles& files = HostSourceFiles::system());
    // Queries still waiting are dropped.
    ~ResolverLookups() override;

    void askAhead(std::span<const Ipv4Address> addresses) override;
    std::optional<std::string> answer(const Ipv4Address& address) override;

    // DNS queries this survey has sent, each retry counted, and the most it had waiting at once.
    int queriesSent() const;
    int mostInFlight() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace platform

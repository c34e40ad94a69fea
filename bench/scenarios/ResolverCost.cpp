// What the resolver costs: its cache's memory, and what waiting lookups hold.

#include "logic/HostNameCache.h"
#include "platform/Resolver.h"
#include "support/Nameservers.h"
#include "support/Processes.h"
#include "support/Scenarios.h"
#include "support/StubNameserver.h"

namespace bench {

// What the resolver costs: its cache's memory at 100,000 addresses, and the threads, sockets and
// memory of a survey's lookups while 3,000 or 30,000 of them wait on a nameserver that never
// answers.
void resolverCost(Figures& figures)
{
    {
        // The baseline is read before the cache exists, so the later difference holds everything
        // the cache allocates. The enclosing block ends the cache's life before the waiting
        // lookups are measured.
        const std::size_t before = heapInUse();
        HostNameCache cache;
        for (std::uint32_t i = 0; i < HostNameCache::defaultCapacity; ++i) {
            // The index fills the three low bytes, so addresses stay distinct for up to 2^24
            // entries: 70,000 becomes 10.1.17.112.
            const Ipv4Address address{10, std::uint8_t(i >> 16), std::uint8_t(i >> 8), std::uint8_t(i)};
            if (i % 5 == 0)
                cache.storeNoAnswer(address);
            else
                cache.storeName(address, *clientName(address), std::nullopt);
        }
        const double megabytes = double(heapInUse() - before) / (1 << 20);
        Figures::note(format("cache of %zu addresses, four in five named as \"client-10-1-134-160.corvatch.test\": "
                             "%.1f MB, %.0f bytes an address",
                             cache.size(), megabytes, double(heapInUse() - before) / double(cache.size())));
        figures.report("resolver cache memory at 100,000 addresses", megabytes, 16, 1, " MB");
    }

    StubNameserver nameserver(std::nullopt, clientName);
    // One attempt of 30 s keeps a lookup pending without a retry, so the figures below can be
    // taken while the lookups still wait.
    const StubResolverFiles resolver("timeout:30 attempts:1");
    for (const long waiting : {3000L, 30000L}) {
        const std::size_t heapBefore = heapInUse();
        const int descriptorsBefore = openDescriptors();
        const int threadsBefore = threadsNow();
        HostNameCache cache;
        platform::ResolverLookups lookups(cache);
        std::vector<Ipv4Address> addresses;
        // Two low bytes tell 65,536 addresses apart, enough for the larger round: its last index,
        // 29,999, gives 127.1.117.47.
        for (long i = 0; i < waiting; ++i)
            addresses.push_back({127, 1, std::uint8_t(i >> 8), std::uint8_t(i)});
        const auto start = Clock::now();
        lookups.askAhead(addresses);
        const double sending = millisecondsSince(start);
        // Threads, descriptors and heap are read while the lookups object is still alive, as it is
        // destroyed when this round ends. The bytes a lookup also include the cache and the
        // address vector, both built after the baseline.
        Figures::note(format("%ld lookups waiting at once (%d in flight): %d more threads, %d more descriptors, "
                             "%.1f MB more heap (%.0f bytes a lookup); sent in %.0f ms",
                             waiting, lookups.mostInFlight(), threadsNow() - threadsBefore,
                             openDescriptors() - descriptorsBefore, double(heapInUse() - heapBefore) / (1 << 20),
                             double(heapInUse() - heapBefore) / double(waiting), sending));
    }
}

}  // namespace bench

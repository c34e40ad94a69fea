// A busy server's first survey straight to its upstream, some addresses never answered, and the
// survey right after it.

#include "logic/StatusTexts.h"
#include "support/Farm.h"
#include "support/Nameservers.h"
#include "support/Scenarios.h"
#include "support/StubNameserver.h"
#include "support/SurveyDriver.h"

#include <algorithm>

namespace bench {

// `clients` new addresses, one connection each, where the nameserver answers after 50 ms but
// never for `options.busySilent` of them, with the resolver's timeout of 5 s tried twice and the
// desktop's soft limit of 1,024 open files. Then the survey right after, with a new connection
// from each of the first tenth of those addresses (some of them silent): the cache answers every
// one. Straight to this upstream, the C library names every address it answers and no other.
void busyServer(const Options& options, Figures& figures)
{
    const long clients = options.busyClients;
    const auto silent = silentClients(clients, options.busySilent);
    const ExpectedName expected = [&](const Ipv4Address& address) {
        return silent(address) ? std::nullopt : clientName(address);
    };
    StubNameserver nameserver(std::chrono::milliseconds(50), clientName, silent);
    const StubResolverFiles resolver("timeout:5 attempts:2");
    Farm farm(options.farm, 2 * clients, clients);

    // The farm's processes keep their own limit; the window's process gets the desktop's.
    std::optional<DesktopFileLimit> limit(std::in_place);

    const std::vector<int> cpus = usableCpus();
    const MachinePauses pauses(cpus);
    forgetNames();
    AllPortsWindow window(pauses);
    nameserver.forget();
    const int firstRows = int(2 * clients);
    const auto first = window.driver.survey(StatusTexts::connectionCounts(firstRows, firstRows));
    const NameCheck firstNames = checkNames(window.form, expected);
    const auto firstQueries = nameserver.queries();
    long silentAsked = 0;
    int mostQueries = 0;
    for (const auto& [address, count] : firstQueries) {
        silentAsked += silent(address) ? 1 : 0;
        mostQueries = std::max(mostQueries, count);
    }
    if (long(firstQueries.size()) != clients)
        throw BenchError(format("the first survey asked for %zu addresses, not %ld", firstQueries.size(), clients));

    const long again = clients / 10;
    Farm more(options.farm, 2 * again, clients, clients, Farm::firstPort + 200);
    nameserver.forget();
    const auto next = window.driver.survey(StatusTexts::connectionCounts(firstRows + int(2 * again), int(2 * again)));
    const NameCheck nextNames = checkNames(window.form, expected);
    const std::size_t nextQueries = nameserver.queries().size();
    const auto softLimit = limit->soft();
    limit.reset();
    awaitWorkersGone();

    Figures::note(format("first survey: %ld new addresses, %ld of them never answered, soft limit of %llu open files: "
                         "%.1f s; queries for one address at most %d",
                         clients, silentAsked, static_cast<unsigned long long>(softLimit),
                         first.milliseconds / 1000, mostQueries));
    const std::string setUp = format("straight to the upstream, %ld new addresses, %ld never answered", clients,
                                     silentAsked);
    reportNames(figures, setUp, firstNames);
    figures.report(format("first survey, %ld new addresses, %ld never answered (5 s x 2), the rest in 50 ms", clients,
                          silentAsked),
                   first.milliseconds / 1000, 25, 1, " s");
    figures.report(format("longest UI stall during it (less the machine's pauses), %ld new addresses", clients),
                   first.longestOwnStallMs, 16, 1, " ms");
    reportNames(figures, format("after the survey right after (%ld new connections)", again), nextNames);
    figures.report(format("the survey right after: %ld new connections from %ld of those addresses", again, again),
                   next.milliseconds / 1000, 1, 2, " s");
    figures.report("nameserver queries in the survey right after", double(nextQueries), 0, 0);
}

}  // namespace bench
